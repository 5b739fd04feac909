#include "common/text_file.hpp"

#include <fcntl.h>
#include <simdutf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/huge_pages.hpp"

namespace kovarine {
namespace {

// Where a UTF-8 text may be cut so that both sides validate on their own exactly when the whole
// does: before the last byte of [from, to) that is not a continuation byte. Valid UTF-8 has one
// among any four bytes in a row; where none is found the text is invalid, and any cut will do.
std::size_t utf8_cut(const char* data, std::size_t from, std::size_t to) {
  for (std::size_t i = to; i > from && i + 4 > to; --i) {
    if ((static_cast<unsigned char>(data[i - 1]) & 0xC0) != 0x80) return i - 1;
  }
  return to;
}

}  // namespace

std::optional<std::string> read_text_file(std::string_view path) {
  const std::string c_path(path);
  if (c_path.find('\0') != std::string::npos) return std::nullopt;
  const int fd = ::open(c_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info{};
  std::optional<std::string> text;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // Read straight into the text (sized from the file, no zero fill first); a file that grows
    // meanwhile is read on to its end. The text is read a piece at a time and each piece is
    // validated while it is still in the cache.
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    std::string content;
    std::size_t size = 0;
    std::size_t validated = 0;
    bool valid = true;
    bool failed = false;
    std::size_t capacity = static_cast<std::size_t>(info.st_size) + 1;
    while (!failed) {
      content.resize_and_overwrite(capacity, [&](char* data, std::size_t room) {
        advise_huge_pages(data + size, room - size);
        while (size < room) {
          const ssize_t got = ::read(fd, data + size, std::min(room - size, kPiece));
          if (got > 0) {
            size += static_cast<std::size_t>(got);
            const std::size_t cut = utf8_cut(data, validated, size);
            valid = valid && simdutf::validate_utf8(data + validated, cut - validated);
            validated = cut;
          } else if (got == 0) {
            break;
          } else if (errno != EINTR) {
            failed = true;
            break;
          }
        }
        return size;
      });
      if (size < capacity) break;  // the end of the file was reached
      capacity *= 2;
    }
    valid = valid && simdutf::validate_utf8(content.data() + validated, size - validated);
    if (!failed && valid) text = std::move(content);
  }
  ::close(fd);
  return text;
}

}  // namespace kovarine
