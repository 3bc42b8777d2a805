#include "tcp/commands/row_block.h"

#include <cstring>
#include <string>

#include "common/endian.h"
#include "engine/base/quillbase.h"
#include "engine/series/series.h"

namespace vel::tcp {

std::optional<int64_t> RowBlockReader::Handle() const {
  if (b_.size() < 8) return std::nullopt;
  return static_cast<int64_t>(LoadBE64(b_.data()));
}

RowBlockReader::Step RowBlockReader::Next(RowView& row) {
  if (broken_ || b_.size() < 8) {
    broken_ = true;
    return Step::Broken;
  }
  const size_t n = b_.size();
  if (off_ >= n) return Step::End;
  if (n - off_ < min_ || n - off_ < 17) {
    broken_ = true;
    return Step::Broken;
  }
  const uint8_t* p = b_.data() + off_;
  row.id = static_cast<int64_t>(LoadBE64(p));
  row.cls = p[8];
  row.time = static_cast<int64_t>(LoadBE64(p + 9));
  size_t pos = off_ + 17;
  size_t len = 0;
  if (row.cls == engine::ClassRows) {
    len = 8;
  } else if (row.cls == engine::ClassBlob) {
    if (n - pos < 4) {
      broken_ = true;
      return Step::Broken;
    }
    const uint32_t l = LoadBE32(b_.data() + pos);
    if (l & 0x80000000u) {
      broken_ = true;
      return Step::Broken;
    }
    len = l;
    pos += 4;
  }
  if (n - pos < len || n - pos - len < 4) {
    broken_ = true;
    return Step::Broken;
  }
  row.value = b_.subspan(pos, len);
  pos += len;
  std::memcpy(row.q.data(), b_.data() + pos, 4);
  off_ = pos + 4;
  return Step::Row;
}

Error RowWriter::Store(engine::Quillbase& db, const RowView& row) {
  if (Error e = engine::CheckClientSeriesId(row.id)) return e;
  std::string* s = v_.If<std::string>();
  s->assign(reinterpret_cast<const char*>(row.value.data()), row.value.size());
  Result<engine::RowBlockPtr> r = db.Add(row.id, row.time, v_, row.q);
  if (!r) return r.error();
  return {};
}

void RunWriter::Push(const RowView& row) {
  id_ = row.id;
  if (Fixed(row)) {
    engine::RowT& r = fixed_.emplace_back();
    r.Time = row.time;
    std::memcpy(r.Val.data(), row.value.data(), 8);
    r.Q = row.q;
    return;
  }
  general_.push_back(engine::Quillbase::RunRow{row.time, row.value, row.q});
}

Error RunWriter::store(engine::Quillbase& db, size_t from, size_t& stored) {
  stored = 0;
  if (Error e = engine::CheckClientSeriesId(id_)) return e;
  if (!fixed_.empty()) return db.AddFixedRun(id_, std::span<const engine::RowT>(fixed_).subspan(from), stored);
  return db.AddRun(id_, std::span<const engine::Quillbase::RunRow>(general_).subspan(from), stored);
}

}  // namespace vel::tcp
