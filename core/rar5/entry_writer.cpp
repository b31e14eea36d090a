#include "core/rar5/entry_writer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "core/os/os.h"

namespace quelva {

RarEntryWriter::RarEntryWriter(const Sink& sink, const std::vector<const Rar5File*>& files)
    : sink_(sink), files_(files), created_(std::make_shared<CreatedFiles>()) {}

RarEntryWriter::~RarEntryWriter() { clean_open_entry(); }

const Rar5File& RarEntryWriter::file(uint64_t index) const {
  // A broken calling order is a bug of the engine, not of the data; the
  // engine's threads turn it into a hand-back to the UnRAR path.
  if (index >= files_.size()) throw std::logic_error("a file is open");
  return *files_[index];
}

Status RarEntryWriter::begin(uint64_t index) {
  const Rar5File& f = file(index);
  clean_open_entry();
  if (f.unpacked_size > kEngineWholeFileLimit) {
    auto out = open_output(sink_, f.name, f.unpacked_size, f.meta());
    if (!out) return std::move(out).error();
    open_ = std::move(*out);
  } else {
    // A buffer a finished background write gave back, when there is one.
    open_ = Whole{take_buffer(*sink_.shared, static_cast<size_t>(f.unpacked_size)), 0};
  }
  return {};
}

Status RarEntryWriter::write(const uint8_t* data, size_t size) {
  if (auto* whole = std::get_if<Whole>(&open_)) {
    // The engine cuts every file at its size; more is a bug of the caller.
    if (size > whole->bytes.size() - whole->filled) throw std::logic_error("a file is open");
    if (size) std::memcpy(whole->bytes.data() + whole->filled, data, size);
    whole->filled += size;
    return {};
  }
  if (auto* out = std::get_if<OutputFile>(&open_)) return write_output(*out, data, size);
  throw std::logic_error("a file is open");
}

Status RarEntryWriter::end(uint64_t index) {
  const Rar5File& f = file(index);
  auto open = std::exchange(open_, std::monostate{});
  if (auto* whole = std::get_if<Whole>(&open)) {
    if (whole->filled != whole->bytes.size()) throw std::logic_error("a file is open");
    // The background job names the file it creates (under the rename
    // policy a free name) once it is complete; an unsafe name is refused
    // here, before anything is queued.
    return write_file(sink_, f.name, f.meta(), std::move(whole->bytes), /*add_progress=*/true, created_);
  }
  if (auto* out = std::get_if<OutputFile>(&open)) {
    if (out->file && !out->file->replaces()) created_->add(out->file->path());
    finish_output(std::move(*out));
    return {};
  }
  throw std::logic_error("a file is open");
}

void RarEntryWriter::clean_open_entry() {
  auto open = std::exchange(open_, std::monostate{});
  if (auto* out = std::get_if<OutputFile>(&open)) {
    take_back_progress(*out);
    discard_output(std::move(*out));
  }
}

std::vector<fs::path> RarEntryWriter::outputs() const {
  wait_for_pending(*sink_.shared);
  std::lock_guard<std::mutex> lock(created_->mutex);
  return created_->paths;
}

void RarEntryWriter::remove_outputs() {
  wait_for_pending(*sink_.shared);
  std::vector<fs::path> paths;
  {
    std::lock_guard<std::mutex> lock(created_->mutex);
    paths.swap(created_->paths);
  }
  for (const fs::path& p : paths) (void)os::remove_file(p);
}

}  // namespace quelva
