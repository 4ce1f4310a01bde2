/* The library of the client stand-in installed in a folder of its own
 * (file_writer.c built as prefix/bin/sqlite3): it lies in prefix/lib only. */
const char *qvPrefixLibrary(void);
const char *qvPrefixLibrary(void) { return "prefix library loaded"; }
