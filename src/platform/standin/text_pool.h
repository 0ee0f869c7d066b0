#pragma once

// Texts held one after another, each in one piece: a text is placed where it can be read as a
// string_view, and the pool never moves what it holds, nor grows by doubling. Short texts share
// blocks of 64 KiB; a long one has a block of its own, of its size. A text is found by the
// offset that add() gave, in an offset space of 32 bits.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace quorelwatch::standin {

// Bytes from malloc, let go with free: a text read into such a buffer can be handed to the pool
// as it is.
struct FreeBytes {
  void operator()(char* bytes) const { std::free(bytes); }
};
using MallocBytes = std::unique_ptr<char, FreeBytes>;

class TextPool {
 public:
  // Where the pool stood: rewind() takes it back there, as if nothing were added since.
  struct Mark {
    std::size_t blocks = 0;
    std::size_t current = kNone;
    std::uint32_t used = 0;
    std::size_t size = 0;
  };

  TextPool() = default;
  TextPool(TextPool&&) noexcept = default;
  TextPool& operator=(TextPool&&) noexcept = default;
  TextPool(const TextPool& other)
      : current_(other.current_), used_(other.used_), size_(other.size_) {
    blocks_.reserve(other.blocks_.size());
    for (const Block& block : other.blocks_) {
      Block copy{block.base, block.capacity, roomFor(block.capacity)};
      std::memcpy(copy.data.get(), block.data.get(), block.capacity);
      blocks_.push_back(std::move(copy));
    }
  }
  TextPool& operator=(const TextPool& other) {
    if (this != &other) {
      *this = TextPool(other);
    }
    return *this;
  }

  // Room for a text of `length` bytes, in one piece: its offset, and where its bytes go.
  // Throws std::bad_alloc beyond the offset space.
  std::pair<std::uint32_t, char*> allocate(std::size_t length) {
    size_ += length;
    if (length >= kLongText) {
      Block& own = newBlock(length);
      return {own.base, own.data.get()};
    }
    if (current_ == kNone || used_ + length > blocks_[current_].capacity) {
      newBlock(kBlockBytes);
      current_ = blocks_.size() - 1;
      used_ = 0;
    }
    Block& block = blocks_[current_];
    const std::uint32_t at = used_;
    used_ += static_cast<std::uint32_t>(length);
    return {block.base + at, block.data.get() + at};
  }
  // A long text (kLongText bytes or more) of `length` bytes in `text`, held where it is: the block
  // it is in becomes the pool's. A short one is copied.
  std::uint32_t adopt(MallocBytes text, std::size_t length) {
    if (length < kLongText) {
      return add(std::string_view(text.get(), length));
    }
    size_ += length;
    return newBlock(length, std::move(text)).base;
  }
  std::uint32_t add(std::string_view text) {
    const auto [offset, bytes] = allocate(text.size());
    if (!text.empty()) {
      std::memcpy(bytes, text.data(), text.size());
    }
    return offset;
  }
  // The text of `length` bytes that add() placed at `begin`.
  std::string_view view(std::uint32_t begin, std::uint32_t length) const {
    if (length == 0) {
      return {};
    }
    const auto after = std::upper_bound(blocks_.begin(), blocks_.end(), begin,
                                        [](std::uint32_t at, const Block& block) {
                                          return at < block.base;
                                        });
    const Block& block = *(after - 1);
    return {block.data.get() + (begin - block.base), length};
  }

  Mark mark() const { return {blocks_.size(), current_, used_, size_}; }
  void rewind(const Mark& mark) {
    blocks_.resize(mark.blocks);
    current_ = mark.current;
    used_ = mark.used;
    size_ = mark.size;
  }
  // Lets every text go, and the memory.
  void clear() {
    blocks_ = std::vector<Block>();
    current_ = kNone;
    used_ = 0;
    size_ = 0;
  }
  // Bytes of the texts held.
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static constexpr std::uint32_t kBlockBytes = 1u << 16;

 public:
  // A text this long gets a block of its own: a block wastes less than this at its end.
  static constexpr std::size_t kLongText = 1u << 12;

 private:
  struct Block {
    std::uint32_t base = 0;
    std::uint32_t capacity = 0;
    MallocBytes data;
  };
  static MallocBytes roomFor(std::size_t capacity) {
    MallocBytes room(static_cast<char*>(std::malloc(std::max<std::size_t>(capacity, 1))));
    if (!room) {
      throw std::bad_alloc();
    }
    return room;
  }
  Block& newBlock(std::size_t capacity, MallocBytes given = nullptr) {
    const std::uint64_t base =
        blocks_.empty() ? 0 : std::uint64_t{blocks_.back().base} + blocks_.back().capacity;
    if (base + capacity > UINT32_MAX) {
      throw std::bad_alloc();
    }
    Block block;
    block.base = static_cast<std::uint32_t>(base);
    block.capacity = static_cast<std::uint32_t>(capacity);
    block.data = given ? std::move(given) : roomFor(capacity);
    blocks_.push_back(std::move(block));
    return blocks_.back();
  }
  std::vector<Block> blocks_;  // by base, ascending
  std::size_t current_ = kNone;  // the block that short texts go in
  std::uint32_t used_ = 0;       // of it
  std::size_t size_ = 0;
};

}  // namespace quorelwatch::standin
