// A byte answer that its command writes once, into the memory that goes to the page: the first
// kAnswerFileThreshold bytes in this process's memory, from there on in a memfd (shared memory, which
// the GTK backend seals and hands to the web process as it is). So a large answer is not built in a
// vector, copied into a file and read by the page again: its source (a file, the command's own bytes)
// is written straight into the shared file. Move-only; one thread at a time (written on a worker,
// sent from the main thread). Linux only, as every backend is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "framework/types.h"

namespace korvane::fw {

// Below this size a copy into the message costs less than a file and its mapping.
inline constexpr std::size_t kAnswerFileThreshold = std::size_t{64} << 10;

class AnswerBytes {
public:
    AnswerBytes() = default;
    ~AnswerBytes();
    AnswerBytes(AnswerBytes&& other) noexcept;
    AnswerBytes& operator=(AnswerBytes&& other) noexcept;
    AnswerBytes(const AnswerBytes&) = delete;
    AnswerBytes& operator=(const AnswerBytes&) = delete;

    // Appends `bytes` (into the file from kAnswerFileThreshold on; in memory when no file can be
    // had).
    void append(std::span<const std::uint8_t> bytes);
    // Appends `length` bytes of the file `fd` from `offset`, copied by the kernel from the file's pages
    // into the answer's: false when they cannot all be read (the answer then holds an unknown part of
    // them and is to be dropped).
    [[nodiscard]] bool append_file(int fd, std::uint64_t offset, std::size_t length);

    std::size_t size() const { return m_size; }
    // The memfd that holds all the bytes from offset 0, or -1 while they are in memory; the answer
    // keeps it.
    int file() const { return m_file; }
    // The bytes when they are in memory (file() is -1).
    std::span<const std::uint8_t> memory() const { return m_memory; }
    // The bytes as a vector of their own (read back from the file when they are in one), for an answer
    // that takes a text form.
    Bytes take() &&;

private:
    // Moves what is in memory into a new memfd; false (nothing changed) when none can be made.
    bool spill();
    // Gives up the file: its bytes back into memory.
    void unspill();

    Bytes m_memory;
    int m_file = -1;
    std::size_t m_size = 0;
};

}  // namespace korvane::fw
