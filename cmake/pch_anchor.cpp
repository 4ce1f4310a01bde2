// The one unit of the targets that hold a precompiled header for others to reuse.
