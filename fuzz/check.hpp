// What the harnesses assert. A broken expectation aborts with a message, which libFuzzer reports
// as a crash and saves the input for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kovarine::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "\n==== fuzz check failed: %.*s\n%.*s\n====\n",
               static_cast<int>(what.size()), what.data(), static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

inline void require(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// A four-line diagnostic whose code is one of `codes`: "E####: title", "Why: ...", "Fix: ...",
// "Docs: <base>/errors/E####", no line feed at the end (payload texts may hold more).
inline void require_diagnostic(std::string_view text,
                               std::initializer_list<std::string_view> codes) {
  bool known = false;
  std::string_view code;
  for (const std::string_view c : codes) {
    if (text.starts_with(c) && text.substr(c.size()).starts_with(": ")) {
      known = true;
      code = c;
    }
  }
  require(known, "diagnostic with an unexpected code", text);
  const std::size_t last = text.rfind('\n');
  require(last != std::string_view::npos, "diagnostic on one line", text);
  const std::string_view docs = text.substr(last + 1);
  require(docs.starts_with("Docs: ") && docs.ends_with(std::string("/errors/") + std::string(code)),
          "diagnostic without its Docs line", text);
  require(text.find("\nWhy: ") != std::string_view::npos &&
              text.find("\nFix: ") != std::string_view::npos,
          "diagnostic without Why or Fix", text);
}

// " at line L column C" at the end, pointing inside the text (column L may be its end).
inline void require_position(std::string_view fault, std::string_view text) {
  const std::size_t at = fault.rfind(" at line ");
  require(at != std::string_view::npos, "reading fault without a position", fault);
  unsigned long long line = 0, column = 0;
  const std::string tail(fault.substr(at));
  require(std::sscanf(tail.c_str(), " at line %llu column %llu", &line, &column) == 2,
          "malformed position", fault);
  // Columns count the bytes after the last line feed before the position.
  unsigned long long current = 1, length = 0;
  for (const char c : text) {
    if (c == '\n') {
      if (current == line) break;
      ++current;
    } else if (current == line) {
      ++length;
    }
  }
  require(current == line, "position beyond the last line", fault);
  require(column <= length, "position beyond its line", fault);
}

}  // namespace kovarine::fuzz
