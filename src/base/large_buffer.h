// Large buffers that are filled once and soon released (an answer body of many megabytes and its
// JSON text). Fresh memory costs one page fault per 4 KiB page on first write; for a buffer of
// hundreds of megabytes the faults, not the copying, take most of the time. Asking the kernel for
// transparent huge pages on such a buffer makes that one fault per 2 MiB. Any thread.
#pragma once

#include <cstddef>

namespace korvane {

// Below this size a buffer is left alone: it holds few huge-page-aligned blocks, if any.
inline constexpr std::size_t kHugePageAdviceMinimum = 8 * 1024 * 1024;

// Advises huge pages for the 2 MiB-aligned blocks inside [data, data + size) before they are first
// written. Advice only: a kernel without transparent huge pages, or one that refuses, changes nothing.
void advise_huge_pages(void* data, std::size_t size);

}  // namespace korvane
