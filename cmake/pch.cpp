// The source of the precompiled headers' own targets: empty, as they compile only their headers.
