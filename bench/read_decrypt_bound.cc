// The bound a local pull is measured against: what a naive reader spends reading blob files and
// decrypting their chunk, with nothing but OpenSSL.
//
// Reads one line per blob file from standard input:
//
//     offset length key_hex nonce_hex path
//
// (offset and length of the sealed chunk in the file, that is ciphertext plus its 16-byte tag;
// a 32-byte AES-256 key and a 12-byte OCB nonce in hex; the path is the rest of the line).
// Then, timed: for each file, read(2) the whole file into freshly allocated memory, AES-256-OCB
// decrypt the chunk into a second fresh buffer, check its tag, free the file's buffer. The
// plaintexts are kept until the clock stops, as a reader keeps its result.
//
// Prints one JSON line: {"seconds": ..., "cpu_seconds": ..., "files": ..., "read_bytes": ...,
// "plain_bytes": ...}, seconds of wall time and of processor time (user and system) in the loop.
// Any failure (unreadable file, chunk outside the file, wrong tag) prints a message to standard
// error and exits with status 1.
//
// Build: g++ -std=c++17 -O2 read_decrypt_bound.cc -o read_decrypt_bound -lcrypto

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// EVP_DecryptUpdate takes an int length.
constexpr std::size_t kMaxUpdate = std::size_t{1} << 30;

struct Job {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  unsigned char key[kKeySize] = {};
  unsigned char nonce[kNonceSize] = {};
  std::string path;
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "read_decrypt_bound: %s\n", message.c_str());
  std::exit(1);
}

bool parse_hex(const std::string& text, unsigned char* out, std::size_t size) {
  if (text.size() != 2 * size) return false;
  for (std::size_t i = 0; i < size; ++i) {
    unsigned value = 0;
    for (std::size_t j = 0; j < 2; ++j) {
      const char c = text[2 * i + j];
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      value = value * 16 + digit;
    }
    out[i] = static_cast<unsigned char>(value);
  }
  return true;
}

std::vector<Job> read_jobs(std::istream& in) {
  std::vector<Job> jobs;
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    Job job;
    std::string key_hex, nonce_hex;
    if (!(fields >> job.offset >> job.length >> key_hex >> nonce_hex)) {
      fail("line " + std::to_string(number) + ": expected offset length key_hex nonce_hex path");
    }
    if (!parse_hex(key_hex, job.key, kKeySize) || !parse_hex(nonce_hex, job.nonce, kNonceSize)) {
      fail("line " + std::to_string(number) + ": expected a 64-digit key and a 24-digit nonce");
    }
    fields >> std::ws;
    std::getline(fields, job.path);
    if (job.path.empty()) fail("line " + std::to_string(number) + ": no path");
    if (job.length < kTagSize) fail(job.path + ": chunk shorter than its tag");
    jobs.push_back(std::move(job));
  }
  return jobs;
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The whole file in a new buffer, as a reader that does not stream would hold it.
std::unique_ptr<unsigned char[]> read_whole(const std::string& path, std::uint64_t& size) {
  Fd file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) fail(path + ": " + std::strerror(errno));
  struct stat info;
  if (fstat(file.fd, &info) != 0) fail(path + ": " + std::strerror(errno));
  size = static_cast<std::uint64_t>(info.st_size);
  // Default-initialised: the pages are first touched by read(2), as with a plain malloc.
  std::unique_ptr<unsigned char[]> data(new unsigned char[size == 0 ? 1 : size]);
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t got = read(file.fd, data.get() + done, size - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(path + ": " + std::strerror(errno));
    }
    if (got == 0) fail(path + ": file shrank while reading");
    done += static_cast<std::uint64_t>(got);
  }
  return data;
}

std::unique_ptr<unsigned char[]> decrypt(const Job& job, const unsigned char* sealed) {
  const std::uint64_t text_size = job.length - kTagSize;
  std::unique_ptr<unsigned char[]> plain(new unsigned char[text_size == 0 ? 1 : text_size]);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail("EVP_CIPHER_CTX_new failed");
  unsigned char tag[kTagSize];
  std::memcpy(tag, sealed + text_size, kTagSize);
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_ocb(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, job.key, job.nonce) != 1) {
    fail(job.path + ": cannot set up AES-256-OCB");
  }
  std::uint64_t done = 0;
  unsigned char* out = plain.get();
  while (done < text_size) {
    const std::uint64_t piece = text_size - done < kMaxUpdate ? text_size - done : kMaxUpdate;
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), out, &written, sealed + done, static_cast<int>(piece)) != 1) {
      fail(job.path + ": decryption failed");
    }
    out += written;
    done += piece;
  }
  int written = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out, &written) != 1) fail(job.path + ": tag mismatch");
  out += written;
  if (static_cast<std::uint64_t>(out - plain.get()) != text_size)
    fail(job.path + ": short plaintext");
  return plain;
}

double cpu_seconds() {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) fail(std::string("getrusage: ") + std::strerror(errno));
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main() {
  const std::vector<Job> jobs = read_jobs(std::cin);
  if (jobs.empty()) fail("no files given on standard input");

  std::vector<std::unique_ptr<unsigned char[]>> plaintexts;
  plaintexts.reserve(jobs.size());
  std::uint64_t read_bytes = 0, plain_bytes = 0;

  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (const Job& job : jobs) {
    std::uint64_t size = 0;
    std::unique_ptr<unsigned char[]> data = read_whole(job.path, size);
    if (job.offset > size || job.length > size - job.offset) {
      fail(job.path + ": chunk at " + std::to_string(job.offset) + " of length " +
           std::to_string(job.length) + " lies outside the file of " + std::to_string(size) +
           " bytes");
    }
    plaintexts.push_back(decrypt(job, data.get() + job.offset));
    read_bytes += size;
    plain_bytes += job.length - kTagSize;
  }
  const auto stop = std::chrono::steady_clock::now();
  const double cpu = cpu_seconds() - cpu_start;

  const double seconds = std::chrono::duration<double>(stop - start).count();
  std::printf(
      "{\"seconds\": %.6f, \"cpu_seconds\": %.6f, \"files\": %zu, \"read_bytes\": %llu, "
      "\"plain_bytes\": %llu}\n",
      seconds, cpu, jobs.size(), static_cast<unsigned long long>(read_bytes),
      static_cast<unsigned long long>(plain_bytes));
  return 0;
}
