#pragma once
// A streaming multipart/form-data writer (RFC 7578): parts are written to the
// underlying writer as they are produced, nothing is held back. Not
// thread-safe; one task writes a whole form.

#include <string>
#include <string_view>

#include "tools/errors/error.hpp"
#include "tools/remote/pipe.hpp"

namespace tools::remote {

class MultipartWriter final : public Writer {
 public:
  // A writer with a random boundary of 60 hex digits.
  explicit MultipartWriter(Writer& out);

  const std::string& Boundary() const { return boundary_; }
  // "multipart/form-data; boundary=<boundary>".
  std::string FormDataContentType() const;

  // Starts a file part: form name `fieldname`, file name `filename`, part
  // content type application/octet-stream. Write then fills it.
  Error CreateFormFile(std::string_view fieldname, std::string_view filename);
  // A plain form field with its value.
  Error WriteField(std::string_view fieldname, std::string_view value);
  // Writes into the current part.
  Result<std::size_t> Write(std::string_view data) override;
  // Writes the closing boundary; later writes fail.
  Error Close();

 private:
  Error CreatePart(const std::string& disposition, std::string_view content_type);

  Writer& out_;
  std::string boundary_;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace tools::remote
