// Tab-aligned tables as Go's text/tabwriter writes them with minwidth 1, tabwidth 1, padding 1,
// blank padding and no flags: every tab-terminated cell is padded with blanks to its column's
// widest cell plus one; the text after a line's last tab is not part of any column.
//
// Columns are blocks of consecutive lines that have a cell in that column, so a line with fewer
// cells ends the block (and a line without tabs ends all of them). Widths count runes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

class TabWriter {
 public:
  // Accepts any pieces of text; '\t' and '\v' end cells, '\n' and '\f' end lines.
  void Write(std::string_view text);
  // Returns the aligned text written so far and starts over.
  std::string Flush();

 private:
  struct Cell {
    std::size_t size = 0;  // bytes in buf_
    int width = 0;         // runes
    bool htab = false;     // ended by '\t' (not '\v')
  };

  void Append(std::string_view text);
  std::size_t TerminateCell(bool htab);
  void FlushInto(std::string& out);
  std::size_t Format(std::string& out, std::size_t pos, std::size_t line0, std::size_t line1);
  std::size_t WriteLines(std::string& out, std::size_t pos, std::size_t line0, std::size_t line1);

  std::string out_;  // text already aligned by an earlier internal flush
  std::string buf_;  // cell text not yet aligned
  Cell cell_;        // the cell being collected
  std::vector<std::vector<Cell>> lines_{1};
  std::vector<int> widths_;  // widths of the columns to the left while formatting
};

// One-shot form: aligns a whole text.
std::string TabAlign(std::string_view text);

}  // namespace quorvane
