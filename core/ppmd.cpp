// PPMd variant I revision 1 (ZIP) and variant H (7z) readers: a model of
// either variant decoding a stream symbol by symbol into the caller's
// buffer. The model's walk is core/ppmd/model.h, each variant's update rules
// core/ppmd/model_i.* and core/ppmd/model_h.*, the memory block they share
// core/ppmd/memory.h.
#include "core/ppmd.h"

#include <memory>
#include <new>
#include <optional>
#include <string>

#include "core/ppmd/model_h.h"
#include "core/ppmd/model_i.h"

namespace quelva {

IoError ppmd_damaged() { return IoError::invalid_data("damaged PPMd data"); }

namespace {

using ppmd::ByteInput;
using ppmd::kMaxOrderLimit;
using ppmd::ModelH;
using ppmd::ModelI;
using ppmd::RangeDecoderH;
using ppmd::RangeDecoderI;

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
