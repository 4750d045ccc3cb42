#include <zlib.h>

#include <utility>

#include "upswatch_metrics/page_cache.h"

namespace upswatch_metrics {
namespace {

// The most a stored block holds.
constexpr size_t kStoredMax = 65535;

void AppendLittle32(std::string* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A raw deflate stream of text that ends on a byte boundary and is not the
// last block (Z_SYNC_FLUSH), so that such streams may follow one another;
// null when zlib cannot.
std::shared_ptr<const std::string> Deflate(const std::string& text) {
  z_stream z{};
  // Level 1: this page's repeated names compress about as well as at 6, at
  // a quarter of the time.
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
  std::string out(deflateBound(&z, text.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  int rc = Z_OK;
  do {
    if (z.total_out == out.size()) out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    rc = deflate(&z, Z_SYNC_FLUSH);
  } while (rc == Z_OK && z.avail_out == 0);
  const size_t size = z.total_out;
  deflateEnd(&z);
  if (rc != Z_OK) return nullptr;
  out.resize(size);
  return std::make_shared<const std::string>(std::move(out));
}

// The header of a stored block of size bytes (at most kStoredMax), not the
// last: BFINAL 0 and BTYPE 00 in a byte, then LEN and its complement.
std::shared_ptr<const std::string> StoredHeader(size_t size) {
  std::string header(1, '\0');
  header.push_back(static_cast<char>(size & 0xff));
  header.push_back(static_cast<char>(size >> 8));
  header.push_back(static_cast<char>(~size & 0xff));
  header.push_back(static_cast<char>((~size >> 8) & 0xff));
  return std::make_shared<const std::string>(std::move(header));
}

}  // namespace

PagePieces GzipPage::Compress(const PagePieces& page) {
  // ID1 ID2, deflate, no flags, no time, no extra flags, OS unknown.
  static const auto header =
      std::make_shared<const std::string>("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  PagePieces out;
  out.reserve(page.size() * 2 + 2);
  out.push_back(header);
  std::vector<Kept> next;
  next.reserve(page.size());
  uint32_t crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  uint64_t total = 0;
  for (const auto& piece : page) {
    if (piece == nullptr || piece->empty()) continue;
    Kept entry;
    for (const Kept& before : kept) {
      if (before.piece == piece) entry = before;
    }
    if (entry.piece == nullptr) {
      entry.piece = piece;
      entry.crc = static_cast<uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(piece->data()), static_cast<uInt>(piece->size())));
    }
    ++entry.pages;
    if (entry.deflated == nullptr &&
        (entry.pages >= kPagesBeforeCompressing || piece->size() > kStoredMax)) {
      entry.deflated = Deflate(*piece);
      if (entry.deflated == nullptr) return {};
    }
    if (entry.deflated != nullptr) {
      out.push_back(entry.deflated);
    } else {
      out.push_back(StoredHeader(piece->size()));
      out.push_back(piece);
    }
    crc = static_cast<uint32_t>(
        crc32_combine(crc, entry.crc, static_cast<z_off_t>(piece->size())));
    total += piece->size();
    next.push_back(std::move(entry));
  }
  // An empty last block of fixed codes, then the whole text's CRC and size.
  std::string trailer("\x03\x00", 2);
  AppendLittle32(&trailer, crc);
  AppendLittle32(&trailer, static_cast<uint32_t>(total));
  out.push_back(std::make_shared<const std::string>(std::move(trailer)));
  kept = std::move(next);
  return out;
}

}  // namespace upswatch_metrics
