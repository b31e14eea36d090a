// PPMd: what both variants share. The model's memory block and its
// sub-allocator, the 6-byte symbol states, the secondary escape estimation
// records, the size-class tables, and the byte source of the range decoders.
//
// Memory layout of a model (both variants), inside one block of `size`
// bytes (refs are 32-bit offsets from the block start, 0 meaning none):
//
//   [text area ->        |  units_start .. lo_unit -> ... <- hi_unit ]
//
// The text area holds raw symbols: a successor that points into it (below
// units_start) is a context not built yet. Units (12 bytes) hold contexts
// and symbol lists; lo_unit grows up from units_start for lists, hi_unit
// grows down for contexts, freed units go to 38 size-class free lists.
// When memory runs out the model is rebuilt: variant H restarts it, variant
// I restarts it or cuts it down to the most useful contexts. All of this
// is part of the format: the decoder must evolve exactly as the encoder.
//
// Structures in the block (12-byte units, 6-byte states):
//   state:    symbol u8, freq u8, successor u32 (as two u16 halves)
//   context:  variant I: symbol count - 1 (u8), flags u8, escape-total u16
//             variant H: symbol count (u16), escape-total u16
//             then stats ref u32, suffix ref u32. A one-symbol context keeps
//             its single state in place of escape-total and stats.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "core/io_error.h"
#include "core/reader.h"

#if defined(__GNUC__)
#define QV_MAY_ALIAS __attribute__((may_alias))
#else
#define QV_MAY_ALIAS
#endif

namespace quelva::ppmd {


constexpr uint32_t kUnitSize = 12;
constexpr unsigned kNumIndexes = 38;
constexpr uint32_t kMaxFreq = 124;
constexpr unsigned kIntBits = 7;
constexpr unsigned kPeriodBits = 7;
constexpr uint32_t kBinScale = 1u << (kIntBits + kPeriodBits);
constexpr uint32_t kEmptyNode = 0xFFFFFFFFu;  // variant I free-unit stamp
constexpr unsigned kMaxOrderLimit = 64;

constexpr uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};
constexpr uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};

// Size classes of free blocks: 1, 2, 3, 4, 6, 8, 10, 12, 15, 18, 21, 24,
// then steps of 4 up to 128 units.
struct UnitClasses {
  uint8_t indx2units[kNumIndexes];
  uint8_t units2indx[128];
};
constexpr UnitClasses make_unit_classes() {
  UnitClasses t{};
  unsigned k = 0;
  for (unsigned i = 0; i < kNumIndexes; i++) {
    unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
    do t.units2indx[k++] = static_cast<uint8_t>(i);
    while (--step);
    t.indx2units[i] = static_cast<uint8_t>(k);
  }
  return t;
}
constexpr UnitClasses kClasses = make_unit_classes();
inline unsigned i2u(unsigned indx) { return kClasses.indx2units[indx]; }
inline unsigned u2i(unsigned nu) { return kClasses.units2indx[nu - 1]; }
inline uint32_t u2b(unsigned nu) { return nu * kUnitSize; }

// Symbol-count classes for the escape estimation and binary tables.
// Variant H steps grow by one after 3 entries, variant I after 5.
template <size_t N>
constexpr std::array<uint8_t, N> make_ns2indx(unsigned first, unsigned lag) {
  std::array<uint8_t, N> t{};
  unsigned i = 0;
  for (; i < first; i++) t[i] = static_cast<uint8_t>(i);
  for (unsigned m = i, k = 1; i < N; i++) {
    t[i] = static_cast<uint8_t>(m);
    if (--k == 0) k = (++m) - lag;
  }
  return t;
}
constexpr auto kNs2IndxH = make_ns2indx<256>(3, 2);
constexpr auto kNs2IndxI = make_ns2indx<260>(5, 4);

constexpr std::array<uint8_t, 256> make_ns2bsindx() {
  std::array<uint8_t, 256> t{};
  t[0] = 0;
  t[1] = 2;
  for (unsigned i = 2; i < 11; i++) t[i] = 4;
  for (unsigned i = 11; i < 256; i++) t[i] = 6;
  return t;
}
constexpr auto kNs2BsIndx = make_ns2bsindx();

struct QV_MAY_ALIAS State {
  uint8_t symbol;
  uint8_t freq;
  uint16_t successor_lo;
  uint16_t successor_hi;
  uint32_t successor() const { return successor_lo | (uint32_t{successor_hi} << 16); }
  void set_successor(uint32_t v) {
    successor_lo = static_cast<uint16_t>(v);
    successor_hi = static_cast<uint16_t>(v >> 16);
  }
};
static_assert(sizeof(State) == 6);

inline void swap_states(State* a, State* b) {
  State t = *a;
  *a = *b;
  *b = t;
}

// Secondary escape estimation: an adaptive escape frequency.
struct See {
  uint16_t summ;
  uint8_t shift;
  uint8_t count;
  // The escape frequency the record estimates; the estimate then loses
  // that much, so it follows the data.
  uint32_t take_mean() {
    const unsigned r = summ >> shift;
    summ = static_cast<uint16_t>(summ - r);
    return r + (r == 0);
  }
  void update() {
    if (shift < kPeriodBits && --count == 0) {
      summ = static_cast<uint16_t>(summ << 1);
      count = static_cast<uint8_t>(3 << shift++);
    }
  }
};

inline uint32_t bin_mean(uint32_t prob) { return (prob + (1u << (kPeriodBits - 2))) >> kPeriodBits; }

// ---------------------------------------------------------------- memory

enum class Variant { H, I };

// The model's memory block and its sub-allocator. The two variants differ
// in how free blocks are marked and glued back together.
template <Variant V>
class SubAllocator {
 public:
  bool allocate(uint32_t size) {
    size_ = size;
    align_ = V == Variant::H ? 4 - (size & 3) : (4 - size) & 3;
    // One spare unit behind the block: variant H's glue pass puts its list
    // head there.
    const uint64_t total = uint64_t{align_} + size + kUnitSize;
    base_.reset(new (std::nothrow) uint8_t[total]);
    return base_ != nullptr;
  }

  uint8_t* ptr(uint32_t ref) const { return base_.get() + ref; }
  uint32_t ref(const void* p) const { return static_cast<uint32_t>(static_cast<const uint8_t*>(p) - base_.get()); }
  template <class T>
  T* at(uint32_t ref) const {
    return reinterpret_cast<T*>(base_.get() + ref);
  }

  // Empties the block: text at the bottom, 7/8 of it (in whole units) for
  // units at the top.
  void reset() {
    std::memset(free_list_, 0, sizeof free_list_);
    std::memset(stamps_, 0, sizeof stamps_);
    text = base_.get() + align_;
    hi_unit = text + size_;
    lo_unit = units_start = hi_unit - size_ / 8 / kUnitSize * 7 * kUnitSize;
    glue_count = 0;
  }
  uint8_t* text_start() const { return base_.get() + align_; }

  void insert_node(void* node, unsigned indx) {
    if constexpr (V == Variant::I) {
      auto* n = static_cast<uint32_t*>(node);
      n[0] = kEmptyNode;
      n[1] = free_list_[indx];
      n[2] = i2u(indx);
      stamps_[indx]++;
    } else {
      *static_cast<uint32_t*>(node) = free_list_[indx];
    }
    free_list_[indx] = ref(node);
  }

  void* remove_node(unsigned indx) {
    uint8_t* node = ptr(free_list_[indx]);
    if constexpr (V == Variant::I) {
      free_list_[indx] = reinterpret_cast<uint32_t*>(node)[1];
      stamps_[indx]--;
    } else {
      free_list_[indx] = *reinterpret_cast<uint32_t*>(node);
    }
    return node;
  }

  // Frees the tail of a block of class old_indx beyond class new_indx.
  void split_block(void* p, unsigned old_indx, unsigned new_indx) {
    unsigned nu = i2u(old_indx) - i2u(new_indx);
    uint8_t* tail = static_cast<uint8_t*>(p) + u2b(i2u(new_indx));
    unsigned i = u2i(nu);
    if (i2u(i) != nu) {
      unsigned k = i2u(--i);
      insert_node(tail + u2b(k), nu - k - 1);
    }
    insert_node(tail, i);
  }

  void* alloc_units_rare(unsigned indx) {
    if (glue_count == 0) {
      glue_free_blocks();
      if (free_list_[indx] != 0) return remove_node(indx);
    }
    unsigned i = indx;
    do {
      if (++i == kNumIndexes) {
        // Last resort: take units from the top of the text area.
        const uint32_t bytes = u2b(i2u(indx));
        glue_count--;
        if (static_cast<uint32_t>(units_start - text) > bytes) return units_start -= bytes;
        return nullptr;
      }
    } while (free_list_[i] == 0);
    void* block = remove_node(i);
    split_block(block, i, indx);
    return block;
  }

  void* alloc_units(unsigned indx) {
    if (free_list_[indx] != 0) return remove_node(indx);
    const uint32_t bytes = u2b(i2u(indx));
    if (bytes <= static_cast<uint32_t>(hi_unit - lo_unit)) {
      void* r = lo_unit;
      lo_unit += bytes;
      return r;
    }
    return alloc_units_rare(indx);
  }

  // A unit for a new context: from the top, else the free list, else rare.
  void* alloc_context() {
    if (hi_unit != lo_unit) return hi_unit -= kUnitSize;
    if (free_list_[0] != 0) return remove_node(0);
    return alloc_units_rare(0);
  }

  void* shrink_units(void* old_ptr, unsigned old_nu, unsigned new_nu) {
    unsigned i0 = u2i(old_nu), i1 = u2i(new_nu);
    if (i0 == i1) return old_ptr;
    if (free_list_[i1] != 0) {
      void* p = remove_node(i1);
      std::memcpy(p, old_ptr, u2b(new_nu));
      insert_node(old_ptr, i0);
      return p;
    }
    split_block(old_ptr, i0, i1);
    return old_ptr;
  }

  uint32_t free_head(unsigned indx) const { return free_list_[indx]; }

  // ---- variant I only

  void free_units(void* p, unsigned nu) { insert_node(p, u2i(nu)); }

  // Frees one unit; at the bottom of the units it returns to the text area.
  void special_free_unit(void* p) {
    if (static_cast<uint8_t*>(p) != units_start)
      insert_node(p, 0);
    else
      units_start += kUnitSize;
  }

  uint32_t used_memory() const {
    uint32_t units = 0;
    for (unsigned i = 0; i < kNumIndexes; i++) units += stamps_[i] * i2u(i);
    return size_ - static_cast<uint32_t>(hi_unit - lo_unit) - static_cast<uint32_t>(units_start - text) - u2b(units);
  }

  // Gives free blocks at the bottom of the units back to the text area.
  void expand_text_area() {
    uint32_t count[kNumIndexes] = {};
    if (lo_unit != hi_unit) reinterpret_cast<uint32_t*>(lo_unit)[0] = 0;  // guard
    uint32_t* node = reinterpret_cast<uint32_t*>(units_start);
    while (node[0] == kEmptyNode) {
      const uint32_t nu = node[2];
      node[0] = 0;
      count[u2i(nu)]++;
      node += nu * 3;
    }
    units_start = reinterpret_cast<uint8_t*>(node);
    for (unsigned i = 0; i < kNumIndexes; i++) {
      uint32_t cnt = count[i];
      if (cnt == 0) continue;
      stamps_[i] -= cnt;
      uint32_t* prev = &free_list_[i];
      uint32_t n = *prev;
      for (;;) {
        uint32_t* nd = at<uint32_t>(n);
        n = nd[1];
        if (nd[0] != 0) {
          prev = &nd[1];
          continue;
        }
        *prev = n;
        if (--cnt == 0) break;
      }
    }
  }

  uint8_t* text = nullptr;
  uint8_t* units_start = nullptr;
  uint8_t* lo_unit = nullptr;
  uint8_t* hi_unit = nullptr;
  uint32_t glue_count = 0;
  uint32_t size_ = 0;

 private:
  // Merges adjacent free blocks and refills the free lists.
  void glue_free_blocks() {
    if constexpr (V == Variant::I) {
      // Node: stamp u32 (kEmptyNode when free), next u32, units u32.
      glue_count = 1u << 13;
      std::memset(stamps_, 0, sizeof stamps_);
      if (lo_unit != hi_unit) reinterpret_cast<uint32_t*>(lo_unit)[0] = 0;  // guard
      uint32_t head = 0;
      uint32_t* prev = &head;
      for (unsigned i = 0; i < kNumIndexes; i++) {
        uint32_t next = free_list_[i];
        free_list_[i] = 0;
        while (next != 0) {
          uint32_t* node = at<uint32_t>(next);
          uint32_t nu = node[2];
          *prev = next;
          next = node[1];
          if (nu != 0) {
            prev = &node[1];
            for (;;) {
              uint32_t* node2 = node + nu * 3;
              if (node2[0] != kEmptyNode) break;
              nu += node2[2];
              node2[2] = 0;
              node[2] = nu;
            }
          }
        }
      }
      *prev = 0;
      while (head != 0) {
        uint8_t* node = ptr(head);
        uint32_t nu = reinterpret_cast<uint32_t*>(node)[2];
        head = reinterpret_cast<uint32_t*>(node)[1];
        if (nu == 0) continue;
        refile(node, nu);
      }
    } else {
      // Node: stamp u16 (0 when free), units u16, next u32, prev u32; a
      // doubly linked list with its head in the spare unit behind the block.
      struct QV_MAY_ALIAS Node {
        uint16_t stamp;
        uint16_t nu;
        uint32_t next;
        uint32_t prev;
      };
      const uint32_t head = align_ + size_;
      uint32_t n = head;
      glue_count = 255;
      for (unsigned i = 0; i < kNumIndexes; i++) {
        const uint16_t nu = static_cast<uint16_t>(i2u(i));
        uint32_t next = free_list_[i];
        free_list_[i] = 0;
        while (next != 0) {
          Node* node = at<Node>(next);
          node->next = n;
          at<Node>(n)->prev = next;
          n = next;
          next = *reinterpret_cast<uint32_t*>(node);
          node->stamp = 0;
          node->nu = nu;
        }
      }
      at<Node>(head)->stamp = 1;
      at<Node>(head)->next = n;
      at<Node>(n)->prev = head;
      if (lo_unit != hi_unit) reinterpret_cast<Node*>(lo_unit)->stamp = 1;

      while (n != head) {
        Node* node = at<Node>(n);
        uint32_t nu = node->nu;
        for (;;) {
          Node* node2 = at<Node>(n + nu * kUnitSize);
          nu += node2->nu;
          if (node2->stamp != 0 || nu >= 0x10000) break;
          at<Node>(node2->prev)->next = node2->next;
          at<Node>(node2->next)->prev = node2->prev;
          node->nu = static_cast<uint16_t>(nu);
        }
        n = node->next;
      }
      for (n = at<Node>(head)->next; n != head;) {
        Node* node = at<Node>(n);
        const uint32_t next = node->next;
        refile(reinterpret_cast<uint8_t*>(node), node->nu);
        n = next;
      }
    }
  }

  // Puts a glued block of `nu` units back on the free lists.
  void refile(uint8_t* node, uint32_t nu) {
    for (; nu > 128; nu -= 128, node += u2b(128)) insert_node(node, kNumIndexes - 1);
    unsigned i = u2i(nu);
    if (i2u(i) != nu) {
      unsigned k = i2u(--i);
      insert_node(node + u2b(k), nu - k - 1);
    }
    insert_node(node, i);
  }

  std::unique_ptr<uint8_t[]> base_;
  uint32_t align_ = 0;
  uint32_t free_list_[kNumIndexes] = {};
  uint32_t stamps_[kNumIndexes] = {};  // variant I: free blocks per class
};

// ---------------------------------------------------------------- input

// Byte source of the range decoders. Past the end of the input it yields
// zeros and notes it: a well-formed stream never needs those bytes.
class ByteInput {
 public:
  explicit ByteInput(std::unique_ptr<ByteReader> inner) : inner_(std::move(inner)), buf_(1 << 16) {}

  uint8_t next() {
    if (pos_ < len_) return buf_[pos_++];
    return refill();
  }
  bool past_end() const { return past_end_; }
  const std::optional<IoError>& error() const { return error_; }
  ByteReader& inner() { return *inner_; }

 private:
  uint8_t refill() {
    if (!past_end_ && !error_) {
      auto got = inner_->read(buf_.data(), buf_.size());
      if (!got) {
        error_ = std::move(got).error();
      } else if (*got > 0) {
        len_ = *got;
        pos_ = 1;
        return buf_[0];
      }
    }
    past_end_ = true;
    return 0;
  }

  std::unique_ptr<ByteReader> inner_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool past_end_ = false;
  std::optional<IoError> error_;
};

constexpr uint32_t kTop = 1u << 24;
constexpr uint32_t kBot = 1u << 15;

}  // namespace quelva::ppmd
