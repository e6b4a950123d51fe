#pragma once
// Captures what the code under test writes to standard output and error: the
// whole file descriptors, so lines written with write(2) count as well as
// stdio and iostreams. Restored on destruction (or by restore()).
#include <string>

namespace tavik::test_support {

class StdCapture {
public:
    StdCapture();
    ~StdCapture();
    StdCapture(const StdCapture&) = delete;
    StdCapture& operator=(const StdCapture&) = delete;

    // Everything written so far (stdio flushed first).
    std::string out() const;
    std::string err() const;

    // Puts the streams back; what was captured stays readable.
    void restore();

private:
    int saved_out_ = -1, saved_err_ = -1, out_ = -1, err_ = -1;
};

}  // namespace tavik::test_support
