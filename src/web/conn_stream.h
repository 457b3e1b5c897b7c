// Gives Beast a synchronous stream over net::Conn. Only server.cpp includes this: it
// pulls in Asio and Beast. Each read or write step may get a deadline of its own.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <string>
#include <utility>  // before Asio (Boost 1.74)

#include "libs/net/conn.h"

namespace web {

// Holds the connection by reference, so it must not outlive conn; Beast's synchronous read and
// write loops call read_some and write_some repeatedly until a message is done.
class ConnStream {
 public:
  explicit ConnStream(net::Conn& conn) : conn_(conn) {}

  // Zero keeps whatever deadline the connection has.
  void set_read_timeout(std::chrono::milliseconds t) { read_timeout_ = t; }
  void set_write_timeout(std::chrono::milliseconds t) { write_timeout_ = t; }
  const commerr::Error& last_error() const { return last_error_; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    // Only the first non-empty buffer is filled per call, and Beast calls again for more; a
    // sequence holding only empty buffers returns 0 with ec clear.
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      // The deadline is renewed before every read, so it bounds each single read rather than the
      // whole message.
      if (read_timeout_.count() > 0) conn_.SetReadDeadline(net::Clock::now() + read_timeout_);
      auto r = conn_.Read({static_cast<char*>(b.data()), b.size()});
      if (!r) {
        ec = Map(r.error());
        return 0;
      }
      return *r;
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    // Throwing forms for Beast calls made without an error_code.
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    // Gathers small pieces (status line, fields, body) into one send.
    std::string joined;
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      // A piece that would pass kGather waits for the next call, except the first, which goes
      // whole however large: 60 KiB then 10 KiB sends 61440 bytes and reports that, so Beast
      // resends the rest.
      if (total > 0 && total + b.size() > kGather) break;
      joined.append(static_cast<const char*>(b.data()), b.size());
      total += b.size();
      if (total >= kGather) break;
    }
    if (total == 0) return 0;
    if (write_timeout_.count() > 0) conn_.SetWriteDeadline(net::Clock::now() + write_timeout_);
    if (auto err = conn_.Write(joined)) {
      ec = Map(err);
      return 0;
    }
    return total;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  static constexpr size_t kGather = 64 * 1024;

  // Keeps the full error in last_error_ and hands Beast an Asio code; anything not recognised as
  // EOF, timeout or closed becomes connection_reset, which StatusOfReadError treats as a client
  // gone.
  boost::system::error_code Map(const commerr::Error& err) {
    last_error_ = err;
    if (net::IsEOF(err)) return boost::asio::error::eof;
    if (net::IsTimeout(err)) return boost::asio::error::timed_out;
    if (net::IsClosed(err)) return boost::asio::error::operation_aborted;
    return boost::asio::error::connection_reset;
  }

  net::Conn& conn_;
  std::chrono::milliseconds read_timeout_{0}, write_timeout_{0};
  commerr::Error last_error_;
};

}  // namespace web
