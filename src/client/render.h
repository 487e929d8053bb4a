// Row rendering inside the client module: rows are read as views of the
// reply and written into one block buffer that is handed on when full, so
// neither a field nor a rendered row is ever copied into a string of its
// own. Not part of the module's public header.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "client/client.h"

// Copies n bytes. Most pieces of a row are a few bytes: they are copied
// inline in at most two overlapping loads and stores of one word, instead
// of a call.
inline void copy_piece(char* to, const char* from, size_t n) {
  auto word = [](char* t, const char* f) {
    uint64_t w;
    std::memcpy(&w, f, 8);
    std::memcpy(t, &w, 8);
  };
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

// Where rendered text goes: gathered in a caller's buffer and passed to a
// sink whenever the buffer is full (a piece of half the buffer or more goes
// to the sink as it is, after what was gathered before it).
class Output {
 public:
  Output(char* buffer, size_t size, const OutputSink& sink)
      : begin_(buffer), cur_(buffer), end_(buffer + size), sink_(&sink) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void put(std::string_view text) {
    if (text.size() <= static_cast<size_t>(end_ - cur_)) {
      copy_piece(cur_, text.data(), text.size());
      cur_ += text.size();
    } else {
      put_long(text);
    }
  }
  void put(char c) {
    if (cur_ == end_)
      put_long(std::string_view(&c, 1));
    else
      *cur_++ = c;
  }
  // Hands over what has been gathered.
  void flush();

  // Makes room for n bytes and returns where they go, or nullptr when n is
  // more than a block. The caller writes at most n bytes there, then says
  // where it stopped with wrote_to.
  char* room(size_t n);
  void wrote_to(char* end) { cur_ = end; }

 private:
  void put_long(std::string_view text);

  char* begin_;
  char* cur_;
  char* end_;
  const OutputSink* sink_;
};

// Writes into room made by Output::room, without checks. A field of up to
// 16 bytes that is followed by 16 readable bytes of its buffer is copied as
// two words whatever its length: the room has 16 bytes to spare, and the
// bytes past the field are overwritten by what follows or left unused.
struct UncheckedOutput {
  static constexpr size_t kSpare = 16;
  char* cur;
  const char* readable_end_;  // of the buffer that fields are views of

  void put(std::string_view text) {
    copy_piece(cur, text.data(), text.size());
    cur += text.size();
  }
  void field(std::string_view text) {
    if (text.size() <= kSpare && static_cast<size_t>(readable_end_ - text.data()) >= kSpare) {
      uint64_t a, b;
      std::memcpy(&a, text.data(), 8);
      std::memcpy(&b, text.data() + 8, 8);
      std::memcpy(cur, &a, 8);
      std::memcpy(cur + 8, &b, 8);
      cur += text.size();
    } else {
      put(text);
    }
  }
  void put(char c) { *cur++ = c; }
  const char* readable_end() const { return readable_end_; }
};

// The pieces of a text cut at every sep, read one at a time, by the rules
// of split: none for an empty text, no empty piece after a final separator.
// The text is scanned 64 bytes at a time into a mask of where sep is, so
// that finding the end of a piece of a few bytes costs a bit count rather
// than a loop or a call. Bytes up to readable_end (the end of the buffer
// the text is in) may be read past the text, never used.
class Pieces {
 public:
  Pieces(std::string_view text, char sep, const char* readable_end = nullptr)
      : next_(text.data()),
        end_(text.data() + text.size()),
        readable_end_(readable_end == nullptr ? end_ : readable_end),
        block_(text.data()),
        sep_(sep),
        done_(text.empty()) {}

  bool next(std::string_view& piece) {
    if (done_) return false;
    while (mask_ == 0) {
      if (block_ >= end_) {
        // No separator left: the rest is the last piece.
        piece = std::string_view(next_, static_cast<size_t>(end_ - next_));
        done_ = true;
        return true;
      }
      scan_block();
    }
    const char* at = base_ + std::countr_zero(mask_);
    mask_ &= mask_ - 1;
    piece = std::string_view(next_, static_cast<size_t>(at - next_));
    next_ = at + 1;
    done_ = next_ == end_;  // a final separator ends the pieces
    return true;
  }

 private:
  static constexpr size_t kBlock = 64;

  // The mask of sep in the next block of the text.
  void scan_block() {
    base_ = block_;
    const auto left = static_cast<size_t>(end_ - block_);
    if (static_cast<size_t>(readable_end_ - block_) >= kBlock) {
      mask_ = block_mask(block_);
      if (left < kBlock) mask_ &= (uint64_t{1} << left) - 1;
    } else {
      mask_ = byte_mask(block_, left);
    }
    block_ += kBlock;
  }

  // The mask of sep in the kBlock bytes at p.
  uint64_t block_mask(const char* p) const {
#if defined(__SSE2__)
    // Sixteen bytes compared at a time, one bit kept of each.
    uint64_t mask = 0;
    const __m128i pattern = _mm_set1_epi8(sep_);
    for (size_t k = 0; k < kBlock / 16; ++k) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const auto bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, pattern)));
      mask |= static_cast<uint64_t>(bits) << (16 * k);
    }
    return mask;
#else
    return byte_mask(p, kBlock);
#endif
  }

  // The mask of sep in the n bytes at p, a byte at a time.
  uint64_t byte_mask(const char* p, size_t n) const {
    uint64_t mask = 0;
    for (size_t i = 0; i < n; ++i) mask |= static_cast<uint64_t>(p[i] == sep_) << i;
    return mask;
  }

  const char* next_;           // start of the next piece
  const char* const end_;
  const char* const readable_end_;
  const char* block_;          // the next block to scan
  const char* base_ = nullptr; // the block the mask is of
  uint64_t mask_ = 0;
  char sep_;
  bool done_;
};

// Which layout a verb's rows get.
enum class Layout { kServer, kPartType, kPart, kPlain, kChange };
Layout layout_for(std::string_view verb);

// Renders one row, cut into fields at 0x01, in the layout. Bytes up to
// readable_end may be read past the line (see Pieces).
void render_row(Layout layout, std::string_view line, const char* readable_end, Output& out);

