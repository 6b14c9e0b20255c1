// The steps of the encrypted backup benchmark, one per call, so that the
// script can time each of them (and restic's) the same way from outside:
//
//   encrypted_backup_bench design DIR SCALE     a design project (A)
//   encrypted_backup_bench many DIR COUNT       COUNT files of 0-4 KiB (B)
//   encrypted_backup_bench small DIR            a small design project (S)
//   encrypted_backup_bench touch DIR PERCENT [ROUND]
//                                               rewrite a part of that share of the files
//                                               (each round other files and bytes)
//   encrypted_backup_bench archive PROJECT FILE the local archive backup's writing and check
//   encrypted_backup_bench restore FILE DEST    its restore into a new folder
//   encrypted_backup_bench folder PROJECT WORK STATE [PREVIOUS-WORK]
//                                               the snapshot folder form, with the previous
//                                               run's manifest, stamps and chunks when given
//   encrypted_backup_bench digest DIR           one SHA-256 over every file's path and bytes
//
// Generated content comes from a fixed seed, so every run sees the same data.

#include "base/hex.hpp"
#include "encrypted_backup/chunk_verify.hpp"
#include "encrypted_backup/local_backup.hpp"
#include "encrypted_backup/restore.hpp"
#include "encrypted_backup/snapshot_folder.hpp"
#include "encrypted_backup/snapshot_source.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace eb = corvane::encrypted_backup;
using corvane::BackupKey;
using corvane::Bytes;

namespace {

const std::string backup_id = "0badc0de0badc0de0badc0de0badc0de";
constexpr std::uint64_t seed = 20261215;

BackupKey bench_key() {
  BackupKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

// splitmix64: fast and reproducible.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return n ? next() % n : 0; }
};

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

void fill_random(Random& random, char* out, std::size_t size) {
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    auto word = random.next();
    std::memcpy(out + i, &word, 8);
  }
  for (auto word = random.next(); i < size; ++i, word >>= 8) out[i] = static_cast<char>(word);
}

// Words from a small vocabulary, as text documents and settings files are.
void fill_text(Random& random, std::string& out, std::size_t size) {
  static const char* words[] = {"layer", "brush", "canvas", "stroke", "colour", "sketch", "frame", "panel",
                                "ink",   "tone",  "page",   "cover",  "draft",  "scene",  "line",  "shade"};
  out.clear();
  while (out.size() < size) {
    out += words[random.below(16)];
    out += random.below(12) == 0 ? '\n' : ' ';
  }
  out.resize(size);
}

void write_file(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) die("cannot write " + file.string());
}

// Stamps are only taken of files that are more than 3 s old.
void age_files(const fs::path& root) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 60;
  times[1] = times[0];
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
}

void engine_folder(const fs::path& root) { write_file(root / ".zarn" / "config", "format = 1\n"); }

// 150 large files (random bytes, as compressed image formats are) and
// 3,000 small ones (text) with 2 GiB in all at scale 1.
void make_design(const fs::path& root, double scale) {
  Random random{seed};
  engine_folder(root);
  const std::uint64_t total = static_cast<std::uint64_t>(2147483648.0 * scale);
  std::uint64_t small_total = 0;
  std::string content;
  for (int i = 0; i < 3000; ++i) {
    auto size = std::max<std::uint64_t>(1, static_cast<std::uint64_t>((1024 + random.below(200 * 1024)) * scale));
    fill_text(random, content, size);
    write_file(root / fmt::format("docs/set{:02}/note{:04}.txt", i % 40, i), content);
    small_total += size;
  }
  std::vector<double> weights(150);
  double weight_sum = 0;
  for (auto& weight : weights) weight_sum += (weight = 0.5 + static_cast<double>(random.below(1000)) / 1000.0);
  const std::uint64_t large_total = total > small_total ? total - small_total : 0;
  for (int i = 0; i < 150; ++i) {
    auto size = static_cast<std::uint64_t>(static_cast<double>(large_total) * weights[i] / weight_sum);
    content.resize(size);
    fill_random(random, content.data(), size);
    write_file(root / fmt::format("art/chapter{:02}/page{:03}.psd", i % 12, i), content);
  }
  age_files(root);
}

// 40 images of 2-12 MiB (random bytes) and 2,000 small XML documents: the
// size of project whose restore start-up and per-file costs show.
void make_small_design(const fs::path& root) {
  Random random{seed + 3};
  engine_folder(root);
  std::string content;
  for (int i = 0; i < 2000; ++i) {
    fill_text(random, content, 200 + random.below(8000));
    write_file(root / fmt::format("layout/spread{:02}/frame{:04}.xml", i % 25, i),
               "<?xml version=\"1.0\"?>\n<frame>" + content + "</frame>\n");
  }
  for (int i = 0; i < 40; ++i) {
    content.resize(static_cast<std::size_t>(((2 + random.below(10)) << 20) + random.below(1 << 20)));
    fill_random(random, content.data(), content.size());
    write_file(root / fmt::format("images/plate{:02}.png", i), content);
  }
  age_files(root);
}

void make_many(const fs::path& root, std::uint64_t count) {
  Random random{seed + 1};
  engine_folder(root);
  std::string content;
  for (std::uint64_t i = 0; i < count; ++i) {
    fill_text(random, content, random.below(4097));
    write_file(root / fmt::format("d{:03}/f{:06}.txt", i / 1000, i), content);
  }
  age_files(root);
}

std::vector<fs::path> project_files(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && fs::relative(entry.path(), root).begin()->string() != ".zarn")
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Rewrites 4 KiB (or the whole of a smaller file) in the given share of the
// files, keeping their lengths.
void touch_files(const fs::path& root, double percent, std::uint64_t round) {
  Random random{seed + 2 + round};
  auto files = project_files(root);
  auto count = std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(files.size()) * percent / 100));
  std::shuffle(files.begin(), files.end(), std::mt19937_64(seed + round));
  std::string patch;
  for (std::size_t i = 0; i < count && i < files.size(); ++i) {
    auto size = fs::file_size(files[i]);
    auto length = std::min<std::uint64_t>(size, 4096);
    patch.resize(length);
    fill_random(random, patch.data(), length);
    std::fstream out(files[i], std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(random.below(size - length + 1)));
    out.write(patch.data(), static_cast<std::streamsize>(length));
  }
  std::printf("touched %zu of %zu files\n", std::min(count, files.size()), files.size());
}

void archive(const fs::path& project, const fs::path& archive_path) {
  auto key = bench_key();
  auto temp = eb::ArchiveTempFile::create(eb::archive_temp_path(archive_path));
  if (!temp) die(temp.error().text());
  auto started = std::chrono::steady_clock::now();
  auto written = eb::write_archive_contents(temp->fd(), project, backup_id, key, std::nullopt);
  if (!written) die(written.error().text());
  auto wrote = std::chrono::steady_clock::now();
  if (auto checked = eb::flush_and_verify_archive(temp->fd(), temp->path(), written->record, {}); !checked)
    die(checked.error().text());
  if (::rename(temp->path().c_str(), archive_path.c_str()) != 0) die("rename failed");
  temp->keep();
  std::chrono::duration<double> writing = wrote - started, checking = std::chrono::steady_clock::now() - wrote;
  std::printf("stored %llu reused %llu; written in %.2f s, flushed and read back in %.2f s\n",
              static_cast<unsigned long long>(written->stored), static_cast<unsigned long long>(written->reused),
              writing.count(), checking.count());
}

void restore(const fs::path& archive_path, const fs::path& destination) {
  auto key = bench_key();
  fs::create_directories(destination);
  auto index = eb::read_backup_archive(archive_path, backup_id);
  if (!index) die(index.error().text());
  auto report = eb::restore_encrypted_backup(*index, destination, backup_id, key);
  if (!report) die(report.error().text());
  std::printf("restored %llu files\n", static_cast<unsigned long long>(report->restored_files));
}

// The stamps of a folder run, kept for the next one: the fingerprint, then
// one line per file.
void save_stamps(const fs::path& file, const eb::SnapshotFolder& folder) {
  std::ofstream out(file, std::ios::trunc);
  out << folder.manifest_fingerprint << '\n';
  for (const auto& [path, stamp] : folder.stamps) out << stamp.size << ' ' << stamp.mtime_ns << ' ' << path << '\n';
}

eb::StampCache load_stamps(const fs::path& file) {
  std::ifstream in(file);
  eb::StampCache cache;
  std::getline(in, cache.manifest_fingerprint);
  eb::Stamp stamp;
  std::string path;
  while (in >> stamp.size >> stamp.mtime_ns && in.get() == ' ' && std::getline(in, path)) cache.files[path] = stamp;
  return cache;
}

Bytes read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void folder(const fs::path& project, const fs::path& work, const fs::path& state, const char* previous_work) {
  auto key = bench_key();
  std::optional<eb::PreviousSnapshot> previous;
  if (previous_work) {
    auto previous_folder = fs::path(previous_work) / ("Corvane-" + backup_id);
    previous.emplace();
    previous->manifest = read_bytes(previous_folder / "manifest.enc");
    previous->stamps = load_stamps(state);
    for (const auto& entry : fs::directory_iterator(previous_folder / "chunks"))
      previous->remote_chunks.insert(entry.path().stem().string());
  }
  auto made = eb::create_encrypted_backup(project, work, backup_id, key, previous ? &*previous : nullptr, std::nullopt,
                                          {}, {});
  if (!made) die(made.error().text());
  save_stamps(state, *made);
  std::printf("stored %llu reused %llu unchanged %d\n", static_cast<unsigned long long>(made->stored),
              static_cast<unsigned long long>(made->reused), made->unchanged ? 1 : 0);
}

void digest(const fs::path& root) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<char> block(1 << 20);
  for (const auto& file : files) {
    auto name = fs::relative(file, root).string();
    EVP_DigestUpdate(context.get(), name.data(), name.size() + 1);
    std::ifstream in(file, std::ios::binary);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
      EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(in.gcount()));
  }
  corvane::Sha256Digest out{};
  EVP_DigestFinal_ex(context.get(), out.data(), nullptr);
  std::printf("%s %zu files\n", corvane::base::hex_encode(out).c_str(), files.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto need = [&](std::size_t count) {
    if (args.size() < count) die("usage: see the head of bench/encrypted_backup/main.cpp");
  };
  need(1);
  const auto& step = args[0];
  if (step == "design") {
    need(3);
    make_design(args[1], std::stod(args[2]));
  } else if (step == "many") {
    need(3);
    make_many(args[1], std::stoull(args[2]));
  } else if (step == "small") {
    need(2);
    make_small_design(args[1]);
  } else if (step == "touch") {
    need(3);
    touch_files(args[1], std::stod(args[2]), args.size() > 3 ? std::stoull(args[3]) : 0);
  } else if (step == "archive") {
    need(3);
    archive(args[1], args[2]);
  } else if (step == "restore") {
    need(3);
    restore(args[1], args[2]);
  } else if (step == "folder") {
    need(4);
    folder(args[1], args[2], args[3], args.size() > 4 ? argv[5] : nullptr);
  } else if (step == "digest") {
    need(2);
    digest(args[1]);
  } else {
    need(1000);
  }
  return 0;
}
