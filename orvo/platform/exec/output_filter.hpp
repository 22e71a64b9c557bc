// OutputFilter: what stands between a command's output and the screen.
//
// A command started by run() (exec.hpp) prints through one filter per
// stream. The filter sees the bytes in the order they came and in whatever
// pieces the kernel delivered them, and gives back the bytes that may be
// shown. A filter that looks for words that must not be shown (the masking
// engine) cannot tell, at the end of a piece, whether its last few bytes
// begin such a word, so it may hold them back until more arrive. Held-back
// bytes would make a prompt ("Password: ") invisible while the command waits
// for input, so the relay tells the filter when the stream has been quiet
// for its idle time (RunOptions::idleTime), and the filter then releases
// what it held. It asks once a quiet spell: a filter that keeps a tail even
// then (the masking engine keeps one that could begin an encoded key) is
// asked again only after more bytes have come. At the end of the stream it
// releases the rest.
//
//   class Uppercase final : public OutputFilter {
//     void take(std::string_view bytes, std::string& shown) override {
//       for (char c : bytes) shown += static_cast<char>(std::toupper(c));
//     }
//     bool holdsBack() const override { return false; }
//     void releaseIdle(std::string&) override {}
//     void finish(std::string&) override {}
//   };
#pragma once

#include <string>
#include <string_view>

namespace orvo::platform::exec {

class OutputFilter {
 public:
  virtual ~OutputFilter() = default;

  // Appends to `shown` what may be shown now of the bytes seen so far,
  // `bytes` being the next ones the command printed.
  virtual void take(std::string_view bytes, std::string& shown) = 0;

  // Whether bytes seen are held back, waiting for more or for the idle time.
  virtual bool holdsBack() const = 0;

  // The stream has been quiet for the idle time: appends to `shown` what the
  // filter held back and now lets go, if anything.
  virtual void releaseIdle(std::string& shown) = 0;

  // The stream has ended: appends to `shown` all that is still held back and
  // may be shown.
  virtual void finish(std::string& shown) = 0;
};

// Shows every byte as it came.
class PassThrough final : public OutputFilter {
 public:
  void take(std::string_view bytes, std::string& shown) override { shown.append(bytes); }
  bool holdsBack() const override { return false; }
  void releaseIdle(std::string&) override {}
  void finish(std::string&) override {}
};

}  // namespace orvo::platform::exec
