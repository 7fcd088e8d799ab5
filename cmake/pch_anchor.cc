// The one source of the targets that only exist to build the shared precompiled headers.
