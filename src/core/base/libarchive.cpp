#include "core/base/libarchive.hpp"

#include "core/base/library.hpp"

namespace zbc {

namespace {

Result<LibArchive> load() {
    auto lib = Library::open(shared_library("archive", 13));
    if (!lib) return fail(lib.error());
    LibArchive a;
    std::string missing;
    lib->bind(a.version_string, "archive_version_string", missing);
    lib->bind(a.error_string, "archive_error_string", missing);
    lib->bind(a.read_new, "archive_read_new", missing);
    lib->bind(a.read_free, "archive_read_free", missing);
    lib->bind(a.read_support_filter_gzip, "archive_read_support_filter_gzip", missing);
    lib->bind(a.read_support_format_tar, "archive_read_support_format_tar", missing);
    lib->bind(a.read_open_filename, "archive_read_open_filename", missing);
    lib->bind(a.read_next_header, "archive_read_next_header", missing);
    lib->bind(a.read_data_block, "archive_read_data_block", missing);
    lib->bind(a.write_disk_new, "archive_write_disk_new", missing);
    lib->bind(a.write_disk_set_options, "archive_write_disk_set_options", missing);
    lib->bind(a.write_data_block, "archive_write_data_block", missing);
    lib->bind(a.write_finish_entry, "archive_write_finish_entry", missing);
    lib->bind(a.write_new, "archive_write_new", missing);
    lib->bind(a.write_set_format_pax_restricted, "archive_write_set_format_pax_restricted", missing);
    lib->bind(a.write_open_fd, "archive_write_open_fd", missing);
    lib->bind(a.write_data, "archive_write_data", missing);
    lib->bind(a.write_header, "archive_write_header", missing);
    lib->bind(a.write_close, "archive_write_close", missing);
    lib->bind(a.write_free, "archive_write_free", missing);
    lib->bind(a.entry_new, "archive_entry_new", missing);
    lib->bind(a.entry_free, "archive_entry_free", missing);
    lib->bind(a.entry_pathname, "archive_entry_pathname", missing);
    lib->bind(a.entry_hardlink, "archive_entry_hardlink", missing);
    lib->bind(a.entry_filetype, "archive_entry_filetype", missing);
    lib->bind(a.entry_perm, "archive_entry_perm", missing);
    lib->bind(a.entry_set_pathname_utf8, "archive_entry_set_pathname_utf8", missing);
    lib->bind(a.entry_set_filetype, "archive_entry_set_filetype", missing);
    lib->bind(a.entry_set_perm, "archive_entry_set_perm", missing);
    lib->bind(a.entry_set_size, "archive_entry_set_size", missing);
    lib->bind(a.entry_set_mtime, "archive_entry_set_mtime", missing);
    if (!missing.empty()) return fail(lib->file() + " is too old: it lacks " + missing);
    return a;
}

}  // namespace

const Result<LibArchive>& libarchive() {
    static const Result<LibArchive> loaded = load();
    return loaded;
}

}  // namespace zbc
