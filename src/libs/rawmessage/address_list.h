// The address-list parser and its normalisers, as the code that reads raw messages reaches
// them (the IMAP ENVELOPE keeps encoded words as they stand). They share one grammar with
// the single-address parser, so the code lives beside it in ostelmail.
#pragma once

#include "libs/ostelmail/address.h"

namespace rawmessage {

using ostelmail::Address;
using ostelmail::NormalizeAddress;
using ostelmail::NormalizeAddressList;
using ostelmail::ParseAddressList;

}  // namespace rawmessage
