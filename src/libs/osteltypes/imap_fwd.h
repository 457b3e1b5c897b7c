// Forward declarations of the message and folder interfaces, so that the plugin contract
// can name them without pulling in their definitions.
#pragma once

namespace osteltypes {
class ImapFolder;
class ImapMessage;
class MessageReaderWriter;
class ReadSeeker;
}  // namespace osteltypes
