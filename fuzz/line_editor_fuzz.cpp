// Feeds typed bytes to the line editor through its terminal input: escape
// sequences whole, broken or split, control bytes, history recall and
// over-long lines. The first two bytes choose the line and history sizes.
// Every line handed out must fit its line size, and the editor's cursor
// must stay within its line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "yal/command/line-editor.h"
#include "yal/command/terminal-in.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int line_size = 2 + data[0] % 300;
  const int history_size = 2 + data[1] % 30;
  data += 2;
  size -= 2;

  yal::command::terminal::in input(static_cast<int>(size) + 1, "fuzz");
  yal::command::line_editor editor(input, line_size, history_size);
  if (size) input.write(data, static_cast<int>(size));
  input.terminate();

  std::ostringstream out;
  char* line = nullptr;
  int lines = 0;
  while (editor.read(out, line)) {
    if (std::strlen(line) >= static_cast<std::size_t>(line_size)) std::abort();
    if (editor.cursor() < 0 || editor.cursor() > editor.length() || editor.length() >= line_size) std::abort();
    if (++lines % 7 == 0) editor.show_history(out);
    out.str("");
  }
  editor.show_history(out);
  return 0;
}
