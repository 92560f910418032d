// Line reading for the event rewriters: an event stream cut into lines, with a bound on
// what an unfinished line may hold.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "privacy/filter.h"
#include "privacy/literal_filter.h"

namespace corvane::privacy {

// The most an event rewriter holds of one line (or one event) before it lets the bytes go
// on unrewritten.
constexpr size_t kMaxHeldEvent = size_t(4) << 20;

// Whether an answer is an event stream, judged by the start of its first line: an event
// stream begins with one of its fields; undecided while the start could still become one.
enum class StreamKind { events, other, undecided };
inline StreamKind sniffStream(std::string_view s) {
  size_t p = s.find_first_not_of(" \t\r\n");
  if (p == std::string_view::npos) return StreamKind::undecided;
  s = s.substr(p);
  bool maybe = false;
  for (std::string_view field : {"data:", "event:", "id:", "retry:", ":"}) {
    if (s.starts_with(field)) return StreamKind::events;
    if (field.starts_with(s)) maybe = true;
  }
  return maybe ? StreamKind::undecided : StreamKind::other;
}

class SseLines {
 public:
  explicit SseLines(size_t limit = kMaxHeldEvent) : limit_(limit) {}

  // Calls line(text) for every complete line in the stream so far, its line feed included.
  // A line longer than the bound is not held: its bytes go to pass(bytes, ends) as they
  // come, the held part first, and `ends` is true with its last bytes.
  template <class Line, class Pass>
  void feed(std::string_view chunk, Line&& line, Pass&& pass) {
    size_t start = 0;
    while (start < chunk.size()) {
      size_t nl = chunk.find('\n', start);
      std::string_view piece = chunk.substr(start, nl == std::string_view::npos ? nl : nl + 1 - start);
      bool ends = nl != std::string_view::npos;
      start += piece.size();
      if (overlong_) {
        pass(piece, ends);
      } else if (held_.size() + piece.size() > limit_) {
        overlong_ = true;
        std::string held = std::move(held_);
        held_.clear();
        held.append(piece);
        pass(std::string_view(held), ends);
      } else if (!ends) {
        held_.append(piece);
      } else if (held_.empty()) {
        line(piece);
      } else {
        held_.append(piece);
        std::string whole = std::move(held_);
        held_.clear();
        line(std::string_view(whole));
      }
      if (ends) overlong_ = false;
    }
  }

  // The unfinished line at the end of the stream (empty while an over-long one passes).
  std::string rest() {
    std::string r = std::move(held_);
    held_.clear();
    return r;
  }

 private:
  size_t limit_;
  std::string held_;
  bool overlong_ = false;
};

// The part both event rewriters share: the answer's first bytes decide whether it is an
// event stream; one that is not goes through the literal filter (`raw_`) whole, one that is
// is fed line by line to `readLine`, with the bytes of overlong lines to `passThrough`.
// `finishEvents` writes what the rewriter still holds at the end of the answer.
class EventStreamFilter : public Filter {
 public:
  std::string Write(std::string_view chunk) final {
    out_.clear();
    std::string started;
    if (mode_ == Mode::undecided) {
      start_.append(chunk);
      StreamKind kind = sniffStream(start_);
      if (kind == StreamKind::undecided) return {};
      mode_ = kind == StreamKind::events ? Mode::events : Mode::raw;
      started = std::move(start_);
      start_.clear();
      chunk = started;
    }
    if (mode_ == Mode::raw) {
      out_ += raw_.Write(chunk);
    } else {
      lines_.feed(
          chunk, [this](std::string_view line) { readLine(line); },
          [this](std::string_view bytes, bool ends) { passThrough(bytes, ends); });
    }
    return std::move(out_);
  }

  std::string Flush() final {
    out_.clear();
    if (mode_ == Mode::undecided) {
      mode_ = Mode::raw;
      out_ += raw_.Write(start_);
      start_.clear();
    }
    if (mode_ == Mode::events) finishEvents();
    out_ += raw_.Flush();
    return std::move(out_);
  }

 protected:
  explicit EventStreamFilter(const PairMap& pairs)
      : json_(restoreTable(pairs, RestoreForm::json)), raw_(json_) {}

  virtual void readLine(std::string_view line) = 0;
  virtual void passThrough(std::string_view bytes, bool lineEnds) = 0;
  virtual void finishEvents() = 0;

  std::string out_;  // what this call writes
  std::shared_ptr<const RestoreTable> json_;  // JSON text, raw bytes
  LiteralFilter raw_;  // bytes that are not rewritten
  SseLines lines_;

 private:
  enum class Mode { undecided, events, raw };
  Mode mode_ = Mode::undecided;
  std::string start_;  // what arrived before the mode was decided
};

}  // namespace corvane::privacy
