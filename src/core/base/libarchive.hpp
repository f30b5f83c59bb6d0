#pragma once
// libarchive's functions, for the two that read or write archives (the updater's unpacking, the
// doctor's support bundle), looked up when the first of them runs: no other run loads libarchive.
#include <archive.h>
#include <archive_entry.h>

#include "core/base/error.hpp"

namespace zbc {

struct LibArchive {
    decltype(&::archive_version_string) version_string = nullptr;
    decltype(&::archive_error_string) error_string = nullptr;
    // Reading a gzip'd tar.
    decltype(&::archive_read_new) read_new = nullptr;
    decltype(&::archive_read_free) read_free = nullptr;
    decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip = nullptr;
    decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
    decltype(&::archive_read_open_filename) read_open_filename = nullptr;
    decltype(&::archive_read_next_header) read_next_header = nullptr;
    decltype(&::archive_read_data_block) read_data_block = nullptr;
    // Writing to disk.
    decltype(&::archive_write_disk_new) write_disk_new = nullptr;
    decltype(&::archive_write_disk_set_options) write_disk_set_options = nullptr;
    decltype(&::archive_write_data_block) write_data_block = nullptr;
    decltype(&::archive_write_finish_entry) write_finish_entry = nullptr;
    // Writing a tar.
    decltype(&::archive_write_new) write_new = nullptr;
    decltype(&::archive_write_set_format_pax_restricted) write_set_format_pax_restricted = nullptr;
    decltype(&::archive_write_open_fd) write_open_fd = nullptr;
    decltype(&::archive_write_data) write_data = nullptr;
    decltype(&::archive_write_header) write_header = nullptr;
    decltype(&::archive_write_close) write_close = nullptr;
    decltype(&::archive_write_free) write_free = nullptr;
    // Entries.
    decltype(&::archive_entry_new) entry_new = nullptr;
    decltype(&::archive_entry_free) entry_free = nullptr;
    decltype(&::archive_entry_pathname) entry_pathname = nullptr;
    decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
    decltype(&::archive_entry_filetype) entry_filetype = nullptr;
    decltype(&::archive_entry_perm) entry_perm = nullptr;
    decltype(&::archive_entry_set_pathname_utf8) entry_set_pathname_utf8 = nullptr;
    decltype(&::archive_entry_set_filetype) entry_set_filetype = nullptr;
    decltype(&::archive_entry_set_perm) entry_set_perm = nullptr;
    decltype(&::archive_entry_set_size) entry_set_size = nullptr;
    decltype(&::archive_entry_set_mtime) entry_set_mtime = nullptr;
};

// Loaded once, by the first caller; the error names the library and why it did not load.
const Result<LibArchive>& libarchive();

}  // namespace zbc
