// The translation unit that builds the unit tests' precompiled header (see tests/CMakeLists.txt).
