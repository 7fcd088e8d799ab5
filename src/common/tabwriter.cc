#include "common/tabwriter.h"

#include <algorithm>

#include "common/gofmt.h"

namespace quorvane {
namespace {

constexpr int kMinWidth = 1;
constexpr int kPadding = 1;

int RuneCount(std::string_view s) {
  int n = 0;
  while (!s.empty()) {
    s.remove_prefix(std::max(DecodeRune(s).width, 1));
    ++n;
  }
  return n;
}

}  // namespace

void TabWriter::Append(std::string_view text) {
  buf_.append(text);
  cell_.size += text.size();
}

std::size_t TabWriter::TerminateCell(bool htab) {
  // Counted over the whole cell: a rune may arrive split across two writes.
  cell_.width = RuneCount(std::string_view(buf_).substr(buf_.size() - cell_.size));
  cell_.htab = htab;
  lines_.back().push_back(cell_);
  cell_ = Cell{};
  return lines_.back().size();
}

void TabWriter::Write(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch != '\t' && ch != '\v' && ch != '\n' && ch != '\f') continue;
    Append(text.substr(n, i - n));
    n = i + 1;
    std::size_t ncells = TerminateCell(ch == '\t');
    if (ch == '\n' || ch == '\f') {
      lines_.emplace_back();
      // A line with a single cell cannot widen any column below it, so everything so far is
      // final; aligning it now keeps the buffered lines short.
      if (ch == '\f' || ncells == 1) FlushInto(out_);
    }
  }
  Append(text.substr(n));
}

std::string TabWriter::Flush() {
  if (cell_.size > 0) TerminateCell(false);
  FlushInto(out_);
  std::string out = std::move(out_);
  out_.clear();
  return out;
}

void TabWriter::FlushInto(std::string& out) {
  Format(out, 0, 0, lines_.size());
  buf_.clear();
  cell_ = Cell{};
  lines_.assign(1, {});
  widths_.clear();
}

std::size_t TabWriter::Format(std::string& out, std::size_t pos, std::size_t line0,
                              std::size_t line1) {
  const std::size_t column = widths_.size();
  for (std::size_t cur = line0; cur < line1; ++cur) {
    // The last cell of a line is not tab-terminated and belongs to no column.
    if (column + 1 >= lines_[cur].size()) continue;

    // This line opens a block in `column`: emit the lines above it, then find the block's end
    // and its width.
    pos = WriteLines(out, pos, line0, cur);
    line0 = cur;
    int width = kMinWidth;
    for (; cur < line1; ++cur) {
      const auto& line = lines_[cur];
      if (column + 1 >= line.size()) break;
      width = std::max(width, line[column].width + kPadding);
    }
    // Columns further right are blocks nested inside this one.
    widths_.push_back(width);
    pos = Format(out, pos, line0, cur);
    widths_.pop_back();
    line0 = cur;
    if (cur == line1) break;
  }
  return WriteLines(out, pos, line0, line1);
}

std::size_t TabWriter::WriteLines(std::string& out, std::size_t pos, std::size_t line0,
                                  std::size_t line1) {
  for (std::size_t i = line0; i < line1; ++i) {
    const auto& line = lines_[i];
    for (std::size_t j = 0; j < line.size(); ++j) {
      const Cell& c = line[j];
      out.append(buf_, pos, c.size);
      pos += c.size;
      if (j < widths_.size()) out.append(static_cast<std::size_t>(widths_[j] - c.width), ' ');
    }
    if (i + 1 == lines_.size()) {
      // The unfinished last line has no newline yet.
      out.append(buf_, pos, cell_.size);
      pos += cell_.size;
    } else {
      out.push_back('\n');
    }
  }
  return pos;
}

std::string TabAlign(std::string_view text) {
  TabWriter w;
  w.Write(text);
  return w.Flush();
}

}  // namespace quorvane
