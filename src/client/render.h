// Row rendering inside the client module: rows are read as views of the
// reply and written into one block buffer that is handed on when full, so
// neither a field nor a rendered row is ever copied into a string of its
// own. Not part of the module's public header.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"

// Where rendered text goes: either gathered in a caller's buffer and passed
// to a sink whenever the buffer is full (a piece of half the buffer or more
// goes to the sink as it is, after what was gathered before it), or written
// straight into a string that grows as needed.
class Output {
 public:
  Output(char* buffer, size_t size, const OutputSink& sink)
      : begin_(buffer), cur_(buffer), end_(buffer + size), sink_(&sink) {}
  explicit Output(std::string& target) : target_(&target) {
    begin_ = cur_ = end_ = target.data() + target.size();
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void put(std::string_view text) {
    if (text.size() <= static_cast<size_t>(end_ - cur_)) {
      copy(cur_, text.data(), text.size());
      cur_ += text.size();
    } else {
      put_long(text);
    }
  }
  void put(std::initializer_list<std::string_view> pieces) {
    for (std::string_view piece : pieces) put(piece);
  }
  void put(char c) {
    if (cur_ == end_)
      put_long(std::string_view(&c, 1));
    else
      *cur_++ = c;
  }
  // Hands over what has been gathered; for a string, ends it after the
  // text written.
  void flush();

 private:
  // Most pieces are a few bytes: copied inline in at most two overlapping
  // loads and stores of one word, instead of a call.
  static void copy(char* to, const char* from, size_t n) {
    if (n > 16) {
      std::memcpy(to, from, n);
    } else if (n >= 8) {
      word(to, from);
      word(to + n - 8, from + n - 8);
    } else if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, from, 4);
      std::memcpy(&b, from + n - 4, 4);
      std::memcpy(to, &a, 4);
      std::memcpy(to + n - 4, &b, 4);
    } else {
      for (size_t i = 0; i < n; ++i) to[i] = from[i];
    }
  }
  static void word(char* to, const char* from) {
    uint64_t w;
    std::memcpy(&w, from, 8);
    std::memcpy(to, &w, 8);
  }
  void put_long(std::string_view text);

  char* begin_;
  char* cur_;
  char* end_;
  const OutputSink* sink_ = nullptr;
  std::string* target_ = nullptr;
};

// The pieces of a text cut at every sep, read one at a time, by the rules
// of split: none for an empty text, no empty piece after a final separator.
class Pieces {
 public:
  Pieces(std::string_view text, char sep) : text_(text), sep_(sep) {}
  bool next(std::string_view& piece) {
    if (pos_ >= text_.size()) return false;
    const char* start = text_.data() + pos_;
    const char* end = text_.data() + text_.size();
    const char* at = find(start, end);
    piece = std::string_view(start, static_cast<size_t>(at - start));
    pos_ += piece.size() + 1;
    return true;
  }

 private:
  // The first sep in [from, end), or end. Fields are short, so a word at a
  // time is tested for a byte equal to sep rather than calling memchr.
  const char* find(const char* from, const char* end) const {
    if constexpr (std::endian::native == std::endian::little) {
      constexpr uint64_t kOnes = 0x0101010101010101;
      constexpr uint64_t kHighs = 0x8080808080808080;
      const uint64_t pattern = kOnes * static_cast<unsigned char>(sep_);
      for (; end - from >= 8; from += 8) {
        uint64_t w;
        std::memcpy(&w, from, 8);
        w ^= pattern;  // a zero byte where sep is
        // The lowest set high bit marks the first zero byte exactly.
        const uint64_t zero = (w - kOnes) & ~w & kHighs;
        if (zero != 0) return from + std::countr_zero(zero) / 8;
      }
    }
    while (from != end && *from != sep_) ++from;
    return from;
  }

  std::string_view text_;
  char sep_;
  size_t pos_ = 0;
};

// Which layout a verb's rows get.
enum class Layout { kServer, kPartType, kPart, kPlain };
Layout layout_for(std::string_view verb);

// Renders one row, cut into fields at 0x01, in the layout.
void render_row(Layout layout, std::string_view line, Output& out);

