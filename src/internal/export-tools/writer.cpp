#include "internal/export-tools/writer.hpp"

#include <cstring>

namespace internal::export_tools {

BufferedWriter::BufferedWriter(Writer& dst, std::size_t size)
    : dst_(dst), size_(size), buf_(std::make_unique<char[]>(size)) {}

::tools::Error BufferedWriter::Write(std::string_view data) {
  while (!err_ && data.size() > size_ - used_) {
    if (used_ == 0) {
      // Copying through the buffer would only add a memcpy.
      err_ = dst_.Write(data);
      return err_;
    }
    const std::size_t n = size_ - used_;
    std::memcpy(buf_.get() + used_, data.data(), n);
    used_ += n;
    data.remove_prefix(n);
    if (::tools::Error err = Flush()) return err;
  }
  if (err_) return err_;
  if (!data.empty()) std::memcpy(buf_.get() + used_, data.data(), data.size());
  used_ += data.size();
  return {};
}

::tools::Error BufferedWriter::Flush() {
  if (err_) return err_;
  if (used_ == 0) return {};
  err_ = dst_.Write(std::string_view(buf_.get(), used_));
  if (!err_) used_ = 0;
  return err_;
}

}  // namespace internal::export_tools
