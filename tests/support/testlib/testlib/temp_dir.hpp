#pragma once
// A fresh directory below $TMPDIR, removed with everything in it on destruction.
#include <filesystem>
#include <string>

namespace varnox::testlib {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "varnox-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

  // Writes a file (creating its directories) and returns its path.
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& bytes) const;
  // The file's bytes, or an empty text when it cannot be read.
  static std::string read(const std::filesystem::path& file);

 private:
  std::filesystem::path path_;
};

}  // namespace varnox::testlib
