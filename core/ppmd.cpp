// PPMd variant I revision 1 (ZIP) and variant H (7z) decoders.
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
#include "core/ppmd.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#if defined(__GNUC__)
#define QV_MAY_ALIAS __attribute__((may_alias))
#else
#define QV_MAY_ALIAS
#endif

namespace quelva {

IoError ppmd_damaged() { return IoError::invalid_data("damaged PPMd data"); }

namespace {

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

// ---------------------------------------------------------------- variant I

struct QV_MAY_ALIAS ContextI {
  uint8_t num_stats;  // symbols - 1
  uint8_t flags;
  uint16_t summ_freq;
  uint32_t stats;
  uint32_t suffix;
};
static_assert(sizeof(ContextI) == kUnitSize);

// Context flags of variant I.
constexpr uint8_t kFlagRescaled = 0x04;
constexpr uint8_t kFlagSymHigh = 0x08;   // a listed symbol is >= 0x40
constexpr uint8_t kFlagPrevHigh = 0x10;  // the symbol before the context is >= 0x40
inline uint8_t high3(unsigned sym) { return sym >= 0x40 ? kFlagSymHigh : 0; }
inline uint8_t high4(unsigned sym) { return sym >= 0x40 ? kFlagPrevHigh : 0; }

// Dmitry Subbotin's carry-less range decoder as variant I uses it.
struct RangeDecoderI {
  uint32_t low = 0, range = 0xFFFFFFFFu, code = 0;
  ByteInput* in = nullptr;

  bool start() {
    for (int i = 0; i < 4; i++) code = (code << 8) | in->next();
    return code < 0xFFFFFFFFu;
  }
  uint32_t threshold(uint32_t total) { return code / (range /= total); }
  void decode(uint32_t start, uint32_t size) {
    start *= range;
    low += start;
    code -= start;
    range *= size;
    normalize();
  }
  void normalize() {
    for (;;) {
      if ((low ^ (low + range)) >= kTop) {
        if (range >= kBot) break;
        range = (0 - low) & (kBot - 1);
      }
      code = (code << 8) | in->next();
      range <<= 8;
      low <<= 8;
    }
  }
};

class ModelI {
 public:
  enum Restore : uint32_t { kRestart = 0, kCutOff = 1 };

  bool allocate(uint32_t size) { return mem_.allocate(size); }
  void init(uint32_t max_order, Restore restore) {
    max_order_ = max_order;
    restore_ = restore;
    restart();
  }

  // The next symbol, -1 at the end marker, -2 for invalid data.
  int decode_symbol(RangeDecoderI& rc);

 private:
  ContextI* ctx(uint32_t r) const { return mem_.template at<ContextI>(r); }
  State* stats(const ContextI* c) const { return mem_.template at<State>(c->stats); }
  static State* one_state(ContextI* c) { return reinterpret_cast<State*>(reinterpret_cast<uint8_t*>(c) + 2); }
  ContextI* suffix(const ContextI* c) const { return ctx(c->suffix); }
  uint32_t ref(const void* p) const { return mem_.ref(p); }
  // Whether a successor is a built context (not a pointer into the text).
  bool is_context(uint32_t successor) const { return mem_.ptr(successor) >= mem_.units_start; }

  void restart();
  void refresh(ContextI* c, unsigned old_nu, unsigned scale);
  uint32_t cut_off(ContextI* c, unsigned order);
  void restore_model(ContextI* ctx_error);
  ContextI* create_successors(bool skip, State* s1, ContextI* c);
  ContextI* reduce_order(State* s1, ContextI* c);
  void update_model();
  void rescale();
  See* make_esc_freq(unsigned num_masked1, uint32_t* esc_freq);
  void next_context();
  void update1();
  void update1_0();
  void update2();

  SubAllocator<Variant::I> mem_;
  ContextI* min_ctx_ = nullptr;
  ContextI* max_ctx_ = nullptr;
  State* found_ = nullptr;
  uint32_t order_fall_ = 0, init_esc_ = 0, prev_success_ = 0, max_order_ = 0;
  int32_t run_length_ = 0, init_rl_ = 0;
  Restore restore_ = kRestart;
  See dummy_see_{};
  See see_[24][32];
  uint16_t bin_summ_[25][64];
};

void ModelI::restart() {
  mem_.reset();
  order_fall_ = max_order_;
  run_length_ = init_rl_ = -static_cast<int32_t>(std::min<uint32_t>(max_order_, 12)) - 1;
  prev_success_ = 0;

  mem_.hi_unit -= kUnitSize;
  ContextI* mc = reinterpret_cast<ContextI*>(mem_.hi_unit);
  State* s = reinterpret_cast<State*>(mem_.lo_unit);
  mem_.lo_unit += u2b(256 / 2);
  min_ctx_ = max_ctx_ = mc;
  found_ = s;
  mc->flags = 0;
  mc->num_stats = 255;
  mc->summ_freq = 256 + 1;
  mc->stats = ref(s);
  mc->suffix = 0;
  for (unsigned i = 0; i < 256; i++, s++) {
    s->symbol = static_cast<uint8_t>(i);
    s->freq = 1;
    s->set_successor(0);
  }

  for (unsigned i = 0, m = 0; m < 25; m++) {
    while (kNs2IndxI[i] == m) i++;
    for (unsigned k = 0; k < 8; k++) {
      const uint16_t val = static_cast<uint16_t>(kBinScale - kInitBinEsc[k] / (i + 1));
      for (unsigned r = 0; r < 64; r += 8) bin_summ_[m][k + r] = val;
    }
  }
  for (unsigned i = 0, m = 0; m < 24; m++) {
    while (kNs2IndxI[i + 3] == m + 3) i++;
    const uint16_t summ = static_cast<uint16_t>((2 * i + 5) << (kPeriodBits - 4));
    for (unsigned k = 0; k < 32; k++) see_[m][k] = See{summ, kPeriodBits - 4, 7};
  }
  dummy_see_ = See{0, kPeriodBits, 64};
}

// Shrinks a context's list after symbols were removed and scales the
// frequencies down by `scale` bits (0 or 1).
void ModelI::refresh(ContextI* c, unsigned old_nu, unsigned scale) {
  unsigned i = c->num_stats;
  State* s = static_cast<State*>(mem_.shrink_units(stats(c), old_nu, (i + 2) >> 1));
  c->stats = ref(s);
  scale |= (c->summ_freq >= (1u << 15));
  uint8_t flags = high3(s->symbol);
  unsigned esc = c->summ_freq - s->freq;
  unsigned freq = (s->freq + scale) >> scale;
  unsigned sum = freq;
  s->freq = static_cast<uint8_t>(freq);
  do {
    freq = (++s)->freq;
    esc -= freq;
    freq = (freq + scale) >> scale;
    sum += freq;
    s->freq = static_cast<uint8_t>(freq);
    flags |= high3(s->symbol);
  } while (--i);
  c->summ_freq = static_cast<uint16_t>(sum + ((esc + scale) >> scale));
  c->flags = static_cast<uint8_t>((c->flags & (kFlagPrevHigh + kFlagRescaled * scale)) + flags);
}

// Removes text successors and contexts above the maximum order, and
// contexts left without successors; returns the context's ref or 0 when it
// was removed.
uint32_t ModelI::cut_off(ContextI* c, unsigned order) {
  int ns = c->num_stats;
  if (ns == 0) {
    State* s = one_state(c);
    uint32_t successor = s->successor();
    if (is_context(successor)) {
      successor = order < max_order_ ? cut_off(ctx(successor), order + 1) : 0;
      s->set_successor(successor);
      if (successor || order <= 9) return ref(c);
    }
    mem_.special_free_unit(c);
    return 0;
  }

  const unsigned nu = (static_cast<unsigned>(ns) + 2) >> 1;
  State* st = stats(c);
  {
    // Lists just above the text area move up, so the text can grow.
    const unsigned indx = u2i(nu);
    if (static_cast<uint32_t>(reinterpret_cast<uint8_t*>(st) - mem_.units_start) <= (1u << 14) &&
        c->stats <= mem_.free_head(indx)) {
      void* p = mem_.remove_node(indx);
      c->stats = ref(p);
      std::memcpy(p, st, u2b(nu));
      if (reinterpret_cast<uint8_t*>(st) != mem_.units_start)
        mem_.insert_node(st, indx);
      else
        mem_.units_start += u2b(i2u(indx));
      st = static_cast<State*>(p);
    }
  }

  for (int j = ns; j >= 0; j--) {
    State* s = st + j;
    const uint32_t successor = s->successor();
    if (!is_context(successor)) {
      State* last = st + ns--;
      if (order) {
        if (s != last) *s = *last;
      } else {
        swap_states(s, last);
        last->set_successor(0);
      }
    } else {
      s->set_successor(order < max_order_ ? cut_off(ctx(successor), order + 1) : 0);
    }
  }

  if (ns != c->num_stats && order) {
    if (ns < 0) {
      mem_.free_units(st, nu);
      mem_.special_free_unit(c);
      return 0;
    }
    c->num_stats = static_cast<uint8_t>(ns);
    if (ns == 0) {
      const State only = *st;
      c->flags = static_cast<uint8_t>((c->flags & kFlagPrevHigh) + high3(only.symbol));
      State* one = one_state(c);
      *one = only;
      one->freq = static_cast<uint8_t>((only.freq + 11u) >> 3);
      mem_.free_units(st, nu);
    } else {
      refresh(c, nu, c->summ_freq > 16u * static_cast<unsigned>(ns));
    }
  }
  return ref(c);
}

// Memory ran out while contexts [max_ctx_, ctx_error) already got the new
// symbol: take it back there, then restart or cut the model down.
void ModelI::restore_model(ContextI* ctx_error) {
  mem_.text = mem_.text_start();
  ContextI* c = max_ctx_;
  for (; c != ctx_error; c = suffix(c)) {
    if (--c->num_stats == 0) {
      State* s = stats(c);
      const State only = *s;
      c->flags = static_cast<uint8_t>((c->flags & kFlagPrevHigh) + high3(only.symbol));
      State* one = one_state(c);
      *one = only;
      one->freq = static_cast<uint8_t>((only.freq + 11u) >> 3);
      mem_.special_free_unit(s);
    } else {
      refresh(c, (c->num_stats + 3u) >> 1, 0);
    }
  }
  for (; c != min_ctx_; c = suffix(c)) {
    if (c->num_stats == 0) {
      one_state(c)->freq = static_cast<uint8_t>((one_state(c)->freq + 1u) >> 1);
    } else {
      c->summ_freq = static_cast<uint16_t>(c->summ_freq + 4);
      if (c->summ_freq > 128u + 4u * c->num_stats) refresh(c, (c->num_stats + 2u) >> 1, 1);
    }
  }

  if (restore_ == kRestart || mem_.used_memory() < (mem_.size_ >> 1)) {
    restart();
  } else {
    while (max_ctx_->suffix) max_ctx_ = suffix(max_ctx_);
    do {
      cut_off(max_ctx_, 0);
      mem_.expand_text_area();
    } while (mem_.used_memory() > 3 * (mem_.size_ >> 2));
    mem_.glue_count = 0;
    order_fall_ = max_order_;
  }
  min_ctx_ = max_ctx_;
}

// Builds the chain of one-symbol contexts for the found symbol up from the
// first suffix that already has a real successor.
ContextI* ModelI::create_successors(bool skip, State* s1, ContextI* c) {
  uint32_t up_branch = found_->successor();
  State* ps[kMaxOrderLimit + 1];
  unsigned num_ps = 0;
  if (!skip) ps[num_ps++] = found_;

  while (c->suffix) {
    c = suffix(c);
    State* s;
    if (s1) {
      s = s1;
      s1 = nullptr;
    } else if (c->num_stats != 0) {
      const uint8_t sym = found_->symbol;
      for (s = stats(c); s->symbol != sym; s++) {
      }
      if (s->freq < kMaxFreq - 9) {
        s->freq++;
        c->summ_freq++;
      }
    } else {
      s = one_state(c);
      s->freq = static_cast<uint8_t>(s->freq + (!suffix(c)->num_stats & (s->freq < 24)));
    }
    const uint32_t successor = s->successor();
    if (successor != up_branch) {
      c = ctx(successor);
      if (num_ps == 0) return c;
      break;
    }
    if (num_ps == kMaxOrderLimit + 1) return nullptr;  // cannot happen in a sound model
    ps[num_ps++] = s;
  }

  const uint8_t new_sym = *mem_.ptr(up_branch);
  up_branch++;
  const uint8_t flags = static_cast<uint8_t>(high4(found_->symbol) + high3(new_sym));
  uint8_t new_freq;
  if (c->num_stats == 0) {
    new_freq = one_state(c)->freq;
  } else {
    State* s;
    for (s = stats(c); s->symbol != new_sym; s++) {
    }
    const uint32_t cf = s->freq - 1u;
    const uint32_t s0 = c->summ_freq - c->num_stats - cf;
    uint32_t f;
    if (2 * cf <= s0)
      f = 5 * cf > s0;
    else
      f = s0 ? (cf + 2 * s0 - 3) / s0 : cf;  // s0 == 0 cannot happen in a sound model
    new_freq = static_cast<uint8_t>(1 + f);
  }

  do {
    ContextI* c1 = static_cast<ContextI*>(mem_.alloc_context());
    if (!c1) return nullptr;
    c1->flags = flags;
    c1->num_stats = 0;
    State* one = one_state(c1);
    one->symbol = new_sym;
    one->freq = new_freq;
    one->set_successor(up_branch);
    c1->suffix = ref(c);
    ps[--num_ps]->set_successor(ref(c1));
    c = c1;
  } while (num_ps != 0);
  return c;
}

// The found symbol had no successor: point it (and the suffixes without
// one) at the text, then find or build the context to continue in.
ContextI* ModelI::reduce_order(State* s1, ContextI* c) {
  State* s = nullptr;
  ContextI* const c1 = c;
  const uint32_t up_branch = ref(mem_.text);
  found_->set_successor(up_branch);
  order_fall_++;
  for (;;) {
    if (s1) {
      c = suffix(c);
      s = s1;
      s1 = nullptr;
    } else {
      if (!c->suffix) return c;
      c = suffix(c);
      if (c->num_stats) {
        const uint8_t sym = found_->symbol;
        for (s = stats(c); s->symbol != sym; s++) {
        }
        if (s->freq < kMaxFreq - 9) {
          s->freq = static_cast<uint8_t>(s->freq + 2);
          c->summ_freq = static_cast<uint16_t>(c->summ_freq + 2);
        }
      } else {
        s = one_state(c);
        s->freq = static_cast<uint8_t>(s->freq + (s->freq < 32));
      }
    }
    if (s->successor()) break;
    s->set_successor(up_branch);
    order_fall_++;
  }

  if (s->successor() <= up_branch) {
    State* saved = found_;
    found_ = s;
    ContextI* successor = create_successors(false, nullptr, c);
    s->set_successor(successor ? ref(successor) : 0);
    found_ = saved;
  }
  const uint32_t successor = s->successor();
  if (order_fall_ == 1 && c1 == max_ctx_) {
    found_->set_successor(successor);
    mem_.text--;
  }
  return successor ? ctx(successor) : nullptr;
}

void ModelI::update_model() {
  uint32_t min_successor = found_->successor();
  const unsigned f_freq = found_->freq;
  const uint8_t f_sym = found_->symbol;
  State* s = nullptr;

  if (found_->freq < kMaxFreq / 4 && min_ctx_->suffix) {
    // The symbol also becomes more likely in the suffix context.
    ContextI* c = suffix(min_ctx_);
    if (c->num_stats == 0) {
      s = one_state(c);
      if (s->freq < 32) s->freq++;
    } else {
      s = stats(c);
      if (s->symbol != f_sym) {
        do s++;
        while (s->symbol != f_sym);
        if (s[0].freq >= s[-1].freq) {
          swap_states(&s[0], &s[-1]);
          s--;
        }
      }
      if (s->freq < kMaxFreq - 9) {
        s->freq = static_cast<uint8_t>(s->freq + 2);
        c->summ_freq = static_cast<uint16_t>(c->summ_freq + 2);
      }
    }
  }

  ContextI* c = max_ctx_;
  if (order_fall_ == 0 && min_successor) {
    ContextI* cs = create_successors(true, s, min_ctx_);
    if (!cs) {
      found_->set_successor(0);
      restore_model(c);
      return;
    }
    found_->set_successor(ref(cs));
    min_ctx_ = max_ctx_ = cs;
    return;
  }

  *mem_.text++ = f_sym;
  if (mem_.text >= mem_.units_start) {
    restore_model(c);
    return;
  }
  uint32_t max_successor = ref(mem_.text);

  if (!min_successor) {
    ContextI* cs = reduce_order(s, min_ctx_);
    if (!cs) {
      restore_model(c);
      return;
    }
    min_successor = ref(cs);
  } else if (!is_context(min_successor)) {
    ContextI* cs = create_successors(false, s, min_ctx_);
    if (!cs) {
      restore_model(c);
      return;
    }
    min_successor = ref(cs);
  }

  if (--order_fall_ == 0) {
    max_successor = min_successor;
    mem_.text -= (max_ctx_ != min_ctx_);
  }

  const uint8_t flag = high3(f_sym);
  const unsigned ns = min_ctx_->num_stats;
  const uint32_t s0 = min_ctx_->summ_freq - ns - f_freq;

  // Add the symbol to every context from the longest down to min_ctx_.
  for (; c != min_ctx_; c = suffix(c)) {
    const unsigned ns1 = c->num_stats;
    uint32_t sum;
    if (ns1 != 0) {
      if (ns1 & 1) {
        // The list is full: grow it by one unit.
        const unsigned old_nu = (ns1 + 1) >> 1;
        const unsigned i = u2i(old_nu);
        if (i != u2i(old_nu + 1)) {
          void* p = mem_.alloc_units(i + 1);
          if (!p) {
            restore_model(c);
            return;
          }
          void* old_p = stats(c);
          std::memcpy(p, old_p, u2b(old_nu));
          mem_.insert_node(old_p, i);
          c->stats = ref(p);
        }
      }
      sum = c->summ_freq + static_cast<uint32_t>(3 * ns1 + 1 < ns);
    } else {
      State* st = static_cast<State*>(mem_.alloc_units(0));
      if (!st) {
        restore_model(c);
        return;
      }
      const State only = *one_state(c);
      *st = only;
      c->stats = ref(st);
      unsigned freq = only.freq;
      freq = freq < kMaxFreq / 4 - 1 ? freq << 1 : kMaxFreq - 4;
      st->freq = static_cast<uint8_t>(freq);
      sum = freq + init_esc_ + (ns > 2);
    }

    State* ns_state = stats(c) + ns1 + 1;
    uint32_t cf = 2 * (sum + 6) * f_freq;
    const uint32_t sf = s0 + sum;
    ns_state->symbol = f_sym;
    c->num_stats = static_cast<uint8_t>(ns1 + 1);
    ns_state->set_successor(max_successor);
    c->flags |= flag;
    if (cf < 6 * sf) {
      cf = 1 + (cf > sf) + (cf >= 4 * sf);
      sum += 4;
    } else {
      cf = 4 + (cf > 9 * sf) + (cf > 12 * sf) + (cf > 15 * sf);
      sum += cf;
    }
    c->summ_freq = static_cast<uint16_t>(sum);
    ns_state->freq = static_cast<uint8_t>(cf);
  }
  max_ctx_ = min_ctx_ = ctx(min_successor);
}

// Halves the frequencies of min_ctx_ (the found symbol first), keeps the
// list sorted and drops symbols that fall to 0.
void ModelI::rescale() {
  State* const st = stats(min_ctx_);
  State* s = found_;
  if (s != st) {
    const State tmp = *s;
    do s[0] = s[-1];
    while (--s != st);
    *s = tmp;
  }
  unsigned sum = s->freq;
  unsigned esc = min_ctx_->summ_freq - sum;
  const unsigned adder = order_fall_ != 0;
  sum = (sum + 4 + adder) >> 1;
  unsigned i = min_ctx_->num_stats;
  s->freq = static_cast<uint8_t>(sum);
  do {
    unsigned freq = (++s)->freq;
    esc -= freq;
    freq = (freq + adder) >> 1;
    sum += freq;
    s->freq = static_cast<uint8_t>(freq);
    if (freq > s[-1].freq) {
      const State tmp = *s;
      State* s1 = s;
      do s1[0] = s1[-1];
      while (--s1 != st && freq > s1[-1].freq);
      *s1 = tmp;
    }
  } while (--i);

  if (s->freq == 0) {
    i = 0;
    do i++;
    while ((--s)->freq == 0);
    esc += i;
    ContextI* mc = min_ctx_;
    const unsigned num_stats = mc->num_stats;
    const unsigned num_stats_new = num_stats - i;
    mc->num_stats = static_cast<uint8_t>(num_stats_new);
    const unsigned n0 = (num_stats + 2) >> 1;
    if (num_stats_new == 0) {
      unsigned freq = (2 * st->freq + esc - 1) / esc;
      if (freq > kMaxFreq / 3) freq = kMaxFreq / 3;
      mc->flags = static_cast<uint8_t>((mc->flags & kFlagPrevHigh) + high3(st->symbol));
      State* one = one_state(mc);
      *one = *st;
      one->freq = static_cast<uint8_t>(freq);
      found_ = one;
      mem_.insert_node(st, u2i(n0));
      return;
    }
    const unsigned n1 = (num_stats_new + 2) >> 1;
    if (n0 != n1) mc->stats = ref(mem_.shrink_units(st, n0, n1));
  }
  min_ctx_->summ_freq = static_cast<uint16_t>(sum + esc - (esc >> 1));
  min_ctx_->flags |= kFlagRescaled;
  found_ = stats(min_ctx_);
}

See* ModelI::make_esc_freq(unsigned num_masked1, uint32_t* esc_freq) {
  const ContextI* mc = min_ctx_;
  const unsigned num_stats = mc->num_stats;
  if (num_stats == 0xFF) {
    *esc_freq = 1;
    return &dummy_see_;
  }
  See* see = see_[kNs2IndxI[num_stats + 2] - 3] + (mc->summ_freq > 11 * (num_stats + 1)) +
             2 * static_cast<unsigned>(2 * num_stats < suffix(mc)->num_stats + num_masked1) + mc->flags;
  const unsigned r = see->summ >> see->shift;
  see->summ = static_cast<uint16_t>(see->summ - r);
  *esc_freq = r + (r == 0);
  return see;
}

void ModelI::next_context() {
  const uint32_t successor = found_->successor();
  if (order_fall_ == 0 && is_context(successor))
    min_ctx_ = max_ctx_ = ctx(successor);
  else
    update_model();
}

void ModelI::update1() {
  State* s = found_;
  const unsigned freq = s->freq + 4u;
  min_ctx_->summ_freq = static_cast<uint16_t>(min_ctx_->summ_freq + 4);
  s->freq = static_cast<uint8_t>(freq);
  if (freq > s[-1].freq) {
    swap_states(s, &s[-1]);
    found_ = --s;
    if (freq > kMaxFreq) rescale();
  }
  next_context();
}

void ModelI::update1_0() {
  const unsigned freq = found_->freq;
  const unsigned summ = min_ctx_->summ_freq;
  prev_success_ = 2 * freq >= summ;
  run_length_ += static_cast<int32_t>(prev_success_);
  min_ctx_->summ_freq = static_cast<uint16_t>(summ + 4);
  found_->freq = static_cast<uint8_t>(freq + 4);
  if (freq + 4 > kMaxFreq) rescale();
  next_context();
}

void ModelI::update2() {
  const unsigned freq = found_->freq + 4u;
  run_length_ = init_rl_;
  min_ctx_->summ_freq = static_cast<uint16_t>(min_ctx_->summ_freq + 4);
  found_->freq = static_cast<uint8_t>(freq);
  if (freq > kMaxFreq) rescale();
  update_model();
}

int ModelI::decode_symbol(RangeDecoderI& rc) {
  uint8_t mask[256];
  if (min_ctx_->num_stats != 0) {
    State* s = stats(min_ctx_);
    // Totals above the range would make the range 0; the encoder clamps
    // them the same way.
    const uint32_t summ = std::min<uint32_t>(min_ctx_->summ_freq, rc.range);
    const uint32_t count = rc.threshold(summ);
    uint32_t hi = s->freq;
    if (count < hi) {
      rc.decode(0, s->freq);
      found_ = s;
      const uint8_t sym = s->symbol;
      update1_0();
      return sym;
    }
    prev_success_ = 0;
    for (unsigned i = min_ctx_->num_stats; i > 0; i--) {
      hi += (++s)->freq;
      if (hi > count) {
        rc.decode(hi - s->freq, s->freq);
        found_ = s;
        const uint8_t sym = s->symbol;
        update1();
        return sym;
      }
    }
    if (count >= summ) return -2;
    rc.decode(hi, summ - hi);
    std::memset(mask, 0xFF, sizeof mask);
    State* const first = stats(min_ctx_);
    for (State* p = first; p <= s; p++) mask[p->symbol] = 0;
  } else {
    State* s = one_state(min_ctx_);
    uint16_t* prob = &bin_summ_[kNs2IndxI[s->freq - 1]]
                               [prev_success_ + ((run_length_ >> 26) & 0x20) +
                                kNs2BsIndx[suffix(min_ctx_)->num_stats] + min_ctx_->flags];
    const uint32_t pr = *prob;
    const uint32_t size0 = (rc.range >> 14) * pr;
    const uint32_t pr1 = pr - bin_mean(pr);
    if (rc.code < size0) {
      *prob = static_cast<uint16_t>(pr1 + (1u << kIntBits));
      rc.range = size0;
      rc.normalize();
      found_ = s;
      const uint8_t sym = s->symbol;
      prev_success_ = 1;
      run_length_++;
      s->freq = static_cast<uint8_t>(s->freq + (s->freq < 196));
      next_context();
      return sym;
    }
    *prob = static_cast<uint16_t>(pr1);
    init_esc_ = kExpEscape[pr1 >> 10];
    rc.low += size0;
    rc.code -= size0;
    rc.range = (rc.range & ~(kBinScale - 1)) - size0;
    rc.normalize();
    std::memset(mask, 0xFF, sizeof mask);
    mask[s->symbol] = 0;
    prev_success_ = 0;
  }

  for (;;) {
    // Escape: continue in the shortest suffix with unmasked symbols.
    ContextI* mc = min_ctx_;
    const unsigned num_masked = mc->num_stats;
    do {
      order_fall_++;
      if (!mc->suffix) return -1;
      mc = suffix(mc);
    } while (mc->num_stats == num_masked);
    min_ctx_ = mc;

    State* const first = stats(mc);
    State* const end = first + mc->num_stats + 1;
    uint32_t hi = 0;
    for (State* p = first; p != end; p++) hi += p->freq & mask[p->symbol];

    uint32_t esc;
    See* see = make_esc_freq(num_masked, &esc);
    const uint32_t freq_sum = esc + hi;
    const uint32_t total = std::min(freq_sum, rc.range);
    uint32_t count = rc.threshold(total);
    if (count < hi) {
      State* p = first;
      uint32_t acc = 0;
      for (;; p++) {
        acc += p->freq & mask[p->symbol];
        if (acc > count) break;
      }
      rc.decode(acc - p->freq, p->freq);
      see->update();
      found_ = p;
      const uint8_t sym = p->symbol;
      update2();
      return sym;
    }
    if (count >= total) return -2;
    rc.decode(hi, total - hi);
    see->summ = static_cast<uint16_t>(see->summ + freq_sum);
    for (State* p = first; p != end; p++) mask[p->symbol] = 0;
  }
}

// ---------------------------------------------------------------- variant H

struct QV_MAY_ALIAS ContextH {
  uint16_t num_stats;  // symbols
  uint16_t summ_freq;
  uint32_t stats;
  uint32_t suffix;
};
static_assert(sizeof(ContextH) == kUnitSize);

// The 7z range decoder (LZMA-style, first byte 0).
struct RangeDecoderH {
  uint32_t range = 0xFFFFFFFFu, code = 0;
  ByteInput* in = nullptr;

  bool start() {
    if (in->next() != 0) return false;
    for (int i = 0; i < 4; i++) code = (code << 8) | in->next();
    return code < 0xFFFFFFFFu;
  }
  uint32_t threshold(uint32_t total) { return code / (range /= total); }
  void normalize() {
    if (range < kTop) {
      code = (code << 8) | in->next();
      range <<= 8;
      if (range < kTop) {
        code = (code << 8) | in->next();
        range <<= 8;
      }
    }
  }
  void decode(uint32_t start, uint32_t size) {
    code -= start * range;
    range *= size;
    normalize();
  }
  // 0 or 1 with probability size0 / 2^14 for 0.
  uint32_t bit(uint32_t size0) {
    const uint32_t bound = (range >> 14) * size0;
    uint32_t b;
    if (code < bound) {
      b = 0;
      range = bound;
    } else {
      b = 1;
      code -= bound;
      range -= bound;
    }
    normalize();
    return b;
  }
};

class ModelH {
 public:
  bool allocate(uint32_t size) { return mem_.allocate(size); }
  void init(uint32_t max_order) {
    max_order_ = max_order;
    restart();
    dummy_see_ = See{0, kPeriodBits, 64};
  }
  int decode_symbol(RangeDecoderH& rc);

 private:
  ContextH* ctx(uint32_t r) const { return mem_.template at<ContextH>(r); }
  State* stats(const ContextH* c) const { return mem_.template at<State>(c->stats); }
  static State* one_state(ContextH* c) { return reinterpret_cast<State*>(reinterpret_cast<uint8_t*>(c) + 2); }
  ContextH* suffix(const ContextH* c) const { return ctx(c->suffix); }
  uint32_t ref(const void* p) const { return mem_.ref(p); }
  static uint8_t hb2flag(unsigned sym) { return sym >= 0x40 ? 8 : 0; }

  void restart();
  ContextH* create_successors(bool skip);
  void update_model();
  void rescale();
  See* make_esc_freq(unsigned num_masked, uint32_t* esc_freq);
  void next_context();
  void update1();
  void update1_0();
  void update_bin();
  void update2();

  SubAllocator<Variant::H> mem_;
  ContextH* min_ctx_ = nullptr;
  ContextH* max_ctx_ = nullptr;
  State* found_ = nullptr;
  uint32_t order_fall_ = 0, init_esc_ = 0, prev_success_ = 0, max_order_ = 0, hi_bits_flag_ = 0;
  int32_t run_length_ = 0, init_rl_ = 0;
  See dummy_see_{};
  See see_[25][16];
  uint16_t bin_summ_[128][64];
};

void ModelH::restart() {
  mem_.reset();
  order_fall_ = max_order_;
  run_length_ = init_rl_ = -static_cast<int32_t>(std::min<uint32_t>(max_order_, 12)) - 1;
  prev_success_ = 0;

  mem_.hi_unit -= kUnitSize;
  ContextH* mc = reinterpret_cast<ContextH*>(mem_.hi_unit);
  State* s = reinterpret_cast<State*>(mem_.lo_unit);
  mem_.lo_unit += u2b(256 / 2);
  min_ctx_ = max_ctx_ = mc;
  found_ = s;
  mc->suffix = 0;
  mc->num_stats = 256;
  mc->summ_freq = 256 + 1;
  mc->stats = ref(s);
  for (unsigned i = 0; i < 256; i++, s++) {
    s->symbol = static_cast<uint8_t>(i);
    s->freq = 1;
    s->set_successor(0);
  }
  for (unsigned i = 0; i < 128; i++)
    for (unsigned k = 0; k < 8; k++) {
      const uint16_t val = static_cast<uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
      for (unsigned m = 0; m < 64; m += 8) bin_summ_[i][k + m] = val;
    }
  for (unsigned i = 0; i < 25; i++)
    for (unsigned k = 0; k < 16; k++) see_[i][k] = See{static_cast<uint16_t>((5 * i + 10) << (kPeriodBits - 4)),
                                                       kPeriodBits - 4, 4};
}

ContextH* ModelH::create_successors(bool skip) {
  ContextH* c = min_ctx_;
  const uint32_t up_branch = found_->successor();
  State* ps[kMaxOrderLimit + 1];
  unsigned num_ps = 0;
  if (!skip) ps[num_ps++] = found_;
  while (c->suffix) {
    c = suffix(c);
    State* s;
    if (c->num_stats != 1) {
      const uint8_t sym = found_->symbol;
      for (s = stats(c); s->symbol != sym; s++) {
      }
    } else {
      s = one_state(c);
    }
    const uint32_t successor = s->successor();
    if (successor != up_branch) {
      c = ctx(successor);
      if (num_ps == 0) return c;
      break;
    }
    if (num_ps == kMaxOrderLimit + 1) return nullptr;  // cannot happen in a sound model
    ps[num_ps++] = s;
  }

  State up;
  up.symbol = *mem_.ptr(up_branch);
  up.set_successor(up_branch + 1);
  if (c->num_stats == 1) {
    up.freq = one_state(c)->freq;
  } else {
    State* s;
    for (s = stats(c); s->symbol != up.symbol; s++) {
    }
    const uint32_t cf = s->freq - 1u;
    const uint32_t s0 = c->summ_freq - c->num_stats - cf;
    uint32_t f;
    if (2 * cf <= s0)
      f = 5 * cf > s0;
    else
      f = s0 ? (2 * cf + 3 * s0 - 1) / (2 * s0) : cf;  // s0 == 0 cannot happen in a sound model
    up.freq = static_cast<uint8_t>(1 + f);
  }

  do {
    ContextH* c1 = static_cast<ContextH*>(mem_.alloc_context());
    if (!c1) return nullptr;
    c1->num_stats = 1;
    *one_state(c1) = up;
    c1->suffix = ref(c);
    ps[--num_ps]->set_successor(ref(c1));
    c = c1;
  } while (num_ps != 0);
  return c;
}

void ModelH::update_model() {
  uint32_t f_successor = found_->successor();
  const uint8_t f_sym = found_->symbol;

  if (found_->freq < kMaxFreq / 4 && min_ctx_->suffix) {
    ContextH* c = suffix(min_ctx_);
    if (c->num_stats == 1) {
      State* s = one_state(c);
      if (s->freq < 32) s->freq++;
    } else {
      State* s = stats(c);
      if (s->symbol != f_sym) {
        do s++;
        while (s->symbol != f_sym);
        if (s[0].freq >= s[-1].freq) {
          swap_states(&s[0], &s[-1]);
          s--;
        }
      }
      if (s->freq < kMaxFreq - 9) {
        s->freq = static_cast<uint8_t>(s->freq + 2);
        c->summ_freq = static_cast<uint16_t>(c->summ_freq + 2);
      }
    }
  }

  if (order_fall_ == 0) {
    min_ctx_ = max_ctx_ = create_successors(true);
    if (!min_ctx_) {
      restart();
      return;
    }
    found_->set_successor(ref(min_ctx_));
    return;
  }

  *mem_.text++ = f_sym;
  uint32_t successor = ref(mem_.text);
  if (mem_.text >= mem_.units_start) {
    restart();
    return;
  }

  if (f_successor) {
    if (f_successor <= successor) {
      ContextH* cs = create_successors(false);
      if (!cs) {
        restart();
        return;
      }
      f_successor = ref(cs);
    }
    if (--order_fall_ == 0) {
      successor = f_successor;
      mem_.text -= (max_ctx_ != min_ctx_);
    }
  } else {
    found_->set_successor(successor);
    f_successor = ref(min_ctx_);
  }

  const unsigned ns = min_ctx_->num_stats;
  const uint32_t s0 = min_ctx_->summ_freq - ns - (found_->freq - 1u);
  const uint32_t f_freq = found_->freq;

  for (ContextH* c = max_ctx_; c != min_ctx_; c = suffix(c)) {
    const unsigned ns1 = c->num_stats;
    if (ns1 != 1) {
      if ((ns1 & 1) == 0) {
        const unsigned old_nu = ns1 >> 1;
        const unsigned i = u2i(old_nu);
        if (i != u2i(old_nu + 1)) {
          void* p = mem_.alloc_units(i + 1);
          if (!p) {
            restart();
            return;
          }
          void* old_p = stats(c);
          std::memcpy(p, old_p, u2b(old_nu));
          mem_.insert_node(old_p, i);
          c->stats = ref(p);
        }
      }
      c->summ_freq = static_cast<uint16_t>(c->summ_freq + (2 * ns1 < ns) +
                                           2 * ((4 * ns1 <= ns) & (c->summ_freq <= 8 * ns1)));
    } else {
      State* s = static_cast<State*>(mem_.alloc_units(0));
      if (!s) {
        restart();
        return;
      }
      *s = *one_state(c);
      c->stats = ref(s);
      if (s->freq < kMaxFreq / 4 - 1)
        s->freq = static_cast<uint8_t>(s->freq << 1);
      else
        s->freq = kMaxFreq - 4;
      c->summ_freq = static_cast<uint16_t>(s->freq + init_esc_ + (ns > 3));
    }
    uint32_t cf = 2 * f_freq * (c->summ_freq + 6u);
    const uint32_t sf = s0 + c->summ_freq;
    if (cf < 6 * sf) {
      cf = 1 + (cf > sf) + (cf >= 4 * sf);
      c->summ_freq = static_cast<uint16_t>(c->summ_freq + 3);
    } else {
      cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
      c->summ_freq = static_cast<uint16_t>(c->summ_freq + cf);
    }
    State* s = stats(c) + ns1;
    s->set_successor(successor);
    s->symbol = f_sym;
    s->freq = static_cast<uint8_t>(cf);
    c->num_stats = static_cast<uint16_t>(ns1 + 1);
  }
  max_ctx_ = min_ctx_ = ctx(f_successor);
}

void ModelH::rescale() {
  State* const st = stats(min_ctx_);
  State* s = found_;
  {
    const State tmp = *s;
    for (; s != st; s--) s[0] = s[-1];
    *s = tmp;
  }
  unsigned esc = min_ctx_->summ_freq - s->freq;
  const unsigned adder = order_fall_ != 0;
  s->freq = static_cast<uint8_t>((s->freq + 4 + adder) >> 1);
  unsigned sum = s->freq;
  unsigned i = min_ctx_->num_stats - 1;
  do {
    esc -= (++s)->freq;
    s->freq = static_cast<uint8_t>((s->freq + adder) >> 1);
    sum += s->freq;
    if (s[0].freq > s[-1].freq) {
      State* s1 = s;
      const State tmp = *s1;
      do s1[0] = s1[-1];
      while (--s1 != st && tmp.freq > s1[-1].freq);
      *s1 = tmp;
    }
  } while (--i);

  if (s->freq == 0) {
    const unsigned num_stats = min_ctx_->num_stats;
    do i++;
    while ((--s)->freq == 0);
    esc += i;
    min_ctx_->num_stats = static_cast<uint16_t>(num_stats - i);
    if (min_ctx_->num_stats == 1) {
      State tmp = *st;
      do {
        tmp.freq = static_cast<uint8_t>(tmp.freq - (tmp.freq >> 1));
        esc >>= 1;
      } while (esc > 1);
      mem_.insert_node(st, u2i((num_stats + 1) >> 1));
      *(found_ = one_state(min_ctx_)) = tmp;
      return;
    }
    const unsigned n0 = (num_stats + 1) >> 1, n1 = (min_ctx_->num_stats + 1u) >> 1;
    if (n0 != n1) min_ctx_->stats = ref(mem_.shrink_units(st, n0, n1));
  }
  min_ctx_->summ_freq = static_cast<uint16_t>(sum + esc - (esc >> 1));
  found_ = stats(min_ctx_);
}

See* ModelH::make_esc_freq(unsigned num_masked, uint32_t* esc_freq) {
  const ContextH* mc = min_ctx_;
  const unsigned non_masked = mc->num_stats - num_masked;
  if (mc->num_stats == 256) {
    *esc_freq = 1;
    return &dummy_see_;
  }
  See* see = see_[kNs2IndxH[non_masked - 1]] +
             (non_masked < static_cast<unsigned>(suffix(mc)->num_stats) - mc->num_stats) +
             2 * static_cast<unsigned>(mc->summ_freq < 11 * mc->num_stats) +
             4 * static_cast<unsigned>(num_masked > non_masked) + hi_bits_flag_;
  const unsigned r = see->summ >> see->shift;
  see->summ = static_cast<uint16_t>(see->summ - r);
  *esc_freq = r + (r == 0);
  return see;
}

void ModelH::next_context() {
  const uint32_t successor = found_->successor();
  if (order_fall_ == 0 && mem_.ptr(successor) > mem_.text)
    min_ctx_ = max_ctx_ = ctx(successor);
  else
    update_model();
}

void ModelH::update1() {
  State* s = found_;
  s->freq = static_cast<uint8_t>(s->freq + 4);
  min_ctx_->summ_freq = static_cast<uint16_t>(min_ctx_->summ_freq + 4);
  if (s[0].freq > s[-1].freq) {
    swap_states(&s[0], &s[-1]);
    found_ = --s;
    if (s->freq > kMaxFreq) rescale();
  }
  next_context();
}

void ModelH::update1_0() {
  prev_success_ = 2u * found_->freq > min_ctx_->summ_freq;
  run_length_ += static_cast<int32_t>(prev_success_);
  min_ctx_->summ_freq = static_cast<uint16_t>(min_ctx_->summ_freq + 4);
  found_->freq = static_cast<uint8_t>(found_->freq + 4);
  if (found_->freq > kMaxFreq) rescale();
  next_context();
}

void ModelH::update_bin() {
  found_->freq = static_cast<uint8_t>(found_->freq + (found_->freq < 128));
  prev_success_ = 1;
  run_length_++;
  next_context();
}

void ModelH::update2() {
  found_->freq = static_cast<uint8_t>(found_->freq + 4);
  min_ctx_->summ_freq = static_cast<uint16_t>(min_ctx_->summ_freq + 4);
  if (found_->freq > kMaxFreq) rescale();
  run_length_ = init_rl_;
  update_model();
}

int ModelH::decode_symbol(RangeDecoderH& rc) {
  uint8_t mask[256];
  if (min_ctx_->num_stats != 1) {
    State* s = stats(min_ctx_);
    const uint32_t summ = min_ctx_->summ_freq;
    const uint32_t count = rc.threshold(summ);
    uint32_t hi = s->freq;
    if (count < hi) {
      rc.decode(0, s->freq);
      found_ = s;
      const uint8_t sym = s->symbol;
      update1_0();
      return sym;
    }
    prev_success_ = 0;
    for (unsigned i = min_ctx_->num_stats - 1u; i > 0; i--) {
      hi += (++s)->freq;
      if (hi > count) {
        rc.decode(hi - s->freq, s->freq);
        found_ = s;
        const uint8_t sym = s->symbol;
        update1();
        return sym;
      }
    }
    if (count >= summ) return -2;
    hi_bits_flag_ = hb2flag(found_->symbol);
    rc.decode(hi, summ - hi);
    std::memset(mask, 0xFF, sizeof mask);
    for (State* p = stats(min_ctx_); p <= s; p++) mask[p->symbol] = 0;
  } else {
    State* one = one_state(min_ctx_);
    hi_bits_flag_ = hb2flag(found_->symbol);
    uint16_t* prob = &bin_summ_[one->freq - 1][prev_success_ + kNs2BsIndx[suffix(min_ctx_)->num_stats - 1] +
                                               hi_bits_flag_ + 2 * hb2flag(one->symbol) +
                                               ((run_length_ >> 26) & 0x20)];
    if (rc.bit(*prob) == 0) {
      *prob = static_cast<uint16_t>(*prob + (1u << kIntBits) - bin_mean(*prob));
      found_ = one;
      const uint8_t sym = one->symbol;
      update_bin();
      return sym;
    }
    *prob = static_cast<uint16_t>(*prob - bin_mean(*prob));
    init_esc_ = kExpEscape[*prob >> 10];
    std::memset(mask, 0xFF, sizeof mask);
    mask[one->symbol] = 0;
    prev_success_ = 0;
  }

  for (;;) {
    const unsigned num_masked = min_ctx_->num_stats;
    do {
      order_fall_++;
      if (!min_ctx_->suffix) return -1;
      min_ctx_ = suffix(min_ctx_);
    } while (min_ctx_->num_stats == num_masked);

    State* const first = stats(min_ctx_);
    State* const end = first + min_ctx_->num_stats;
    uint32_t hi = 0;
    for (State* p = first; p != end; p++) hi += p->freq & mask[p->symbol];

    uint32_t esc;
    See* see = make_esc_freq(num_masked, &esc);
    const uint32_t freq_sum = esc + hi;
    const uint32_t count = rc.threshold(freq_sum);
    if (count < hi) {
      State* p = first;
      uint32_t acc = 0;
      for (;; p++) {
        acc += p->freq & mask[p->symbol];
        if (acc > count) break;
      }
      rc.decode(acc - p->freq, p->freq);
      see->update();
      found_ = p;
      const uint8_t sym = p->symbol;
      update2();
      return sym;
    }
    if (count >= freq_sum) return -2;
    rc.decode(hi, freq_sum - hi);
    see->summ = static_cast<uint16_t>(see->summ + freq_sum);
    for (State* p = first; p != end; p++) mask[p->symbol] = 0;
  }
}

// ---------------------------------------------------------------- readers

// Decodes symbols until the expected size or the end marker.
template <class Model, class RangeDecoder>
class PpmdReader final : public ByteReader {
 public:
  PpmdReader(std::unique_ptr<ByteInput> in, std::unique_ptr<Model> model, RangeDecoder rc, uint64_t expected)
      : in_(std::move(in)), model_(std::move(model)), rc_(rc), left_(expected) {
    rc_.in = in_.get();
  }

  IoResult<size_t> read(uint8_t* buf, size_t n) override {
    if (error_) return *error_;
    size_t done = 0;
    while (done < n && left_ > 0) {
      const int sym = model_->decode_symbol(rc_);
      if (in_->error()) return fail(*in_->error());
      // A sound stream never reads past its end; a damaged one may decode
      // garbage from the zeros behind it.
      if (sym == -2 || in_->past_end()) return fail(ppmd_damaged());
      if (sym < 0) {
        left_ = 0;  // end marker
        break;
      }
      buf[done++] = static_cast<uint8_t>(sym);
      left_--;
    }
    return done;
  }

 private:
  IoResult<size_t> fail(IoError e) {
    error_ = e;
    return e;
  }

  std::unique_ptr<ByteInput> in_;
  std::unique_ptr<Model> model_;
  RangeDecoder rc_;
  uint64_t left_;
  std::optional<IoError> error_;
};

IoError wrong_parameter() { return IoError::invalid_data("Wrong PPMd parameter"); }
IoError range_init_failed() { return IoError::invalid_data("Could not initialize the range decoder"); }
IoError no_memory() { return IoError::invalid_data("Memory allocation error (out of memory?)"); }

}  // namespace

IoResult<std::unique_ptr<ByteReader>> new_ppmd_zip_reader(std::unique_ptr<ByteReader> inner, uint64_t expected_size) {
  uint8_t header[2];
  QV_TRY(read_exact(*inner, header, 2));
  const unsigned v = header[0] | (header[1] << 8);
  const unsigned order = (v & 0xF) + 1;
  const uint32_t memory = (((v >> 4) & 0xFF) + 1) << 20;
  const unsigned restore = v >> 12;
  if (order < 2 || restore > ModelI::kCutOff) return wrong_parameter();

  try {
    auto model = std::make_unique<ModelI>();
    if (!model->allocate(memory)) return no_memory();
    auto in = std::make_unique<ByteInput>(std::move(inner));
    RangeDecoderI rc;
    rc.in = in.get();
    if (!rc.start()) return range_init_failed();
    if (in->error()) return *in->error();
    model->init(order, static_cast<ModelI::Restore>(restore));
    return std::unique_ptr<ByteReader>(
        new PpmdReader<ModelI, RangeDecoderI>(std::move(in), std::move(model), rc, expected_size));
  } catch (const std::bad_alloc&) {
    return no_memory();
  }
}

IoResult<std::unique_ptr<ByteReader>> new_ppmd7_reader(std::unique_ptr<ByteReader> inner, uint32_t order,
                                                       uint32_t memory, uint64_t expected_size) {
  if (order < 2 || order > kMaxOrderLimit || memory < (1u << 11) || memory > 0xFFFFFFFFu - 12 * 3)
    return wrong_parameter();
  try {
    auto model = std::make_unique<ModelH>();
    if (!model->allocate(memory)) return no_memory();
    auto in = std::make_unique<ByteInput>(std::move(inner));
    RangeDecoderH rc;
    rc.in = in.get();
    const bool started = rc.start();
    if (in->error()) return IoError::invalid_data("Io error: " + in->error()->text());
    if (!started) return range_init_failed();
    model->init(order);
    return std::unique_ptr<ByteReader>(
        new PpmdReader<ModelH, RangeDecoderH>(std::move(in), std::move(model), rc, expected_size));
  } catch (const std::bad_alloc&) {
    return no_memory();
  }
}

}  // namespace quelva
