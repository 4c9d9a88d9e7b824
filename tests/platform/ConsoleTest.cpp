// Standard input of a command-line run: lines from a pipe one after another
// (no byte of the next line taken early), and typing on a terminal not
// echoed. Standard input is swapped for the test and put back.
#include "platform/Console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace korvane::platform {
namespace {

using namespace std::chrono_literals;

// Puts fd in place of standard input for the object's lifetime.
class StandardInputSwap {
public:
    explicit StandardInputSwap(int fd) : saved_(dup(STDIN_FILENO)) { dup2(fd, STDIN_FILENO); }
    ~StandardInputSwap() {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }
    StandardInputSwap(const StandardInputSwap&) = delete;
    StandardInputSwap& operator=(const StandardInputSwap&) = delete;

private:
    int saved_;
};

std::string Line(const std::optional<SecretText>& line) { return line ? std::string(line->View()) : "<end>"; }

TEST(Console, ReadsAPipeLineByLine) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string input = "KORVANE-KEY\r\n  sekretariat@demo.pl \n" + std::string(40, 'x') + "\n\nlast";
    ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    StandardInputSwap swap(fds[0]);
    close(fds[0]);
    EXPECT_FALSE(StandardInputIsTerminal());
    EXPECT_EQ(Line(ReadStandardInputLine(32)), "KORVANE-KEY");
    EXPECT_EQ(Line(ReadStandardInputLine(32)), "  sekretariat@demo.pl ");  // trimming is the caller's
    // A line beyond the limit keeps one byte more, so it reads as too long,
    // and the rest of it does not become the next line.
    EXPECT_EQ(Line(ReadStandardInputLine(32)), std::string(33, 'x'));
    EXPECT_EQ(Line(ReadStandardInputLine(32)), "");
    EXPECT_EQ(Line(ReadStandardInputLine(32)), "last");
    EXPECT_EQ(Line(ReadStandardInputLine(32)), "<end>");
}

// A pseudo-terminal in place of standard input; the test types on its other end.
class TerminalInput : public testing::Test {
protected:
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        terminal_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        ASSERT_GE(terminal_, 0);
        swap_.emplace(terminal_);
    }
    void TearDown() override {
        swap_.reset();
        if (terminal_ >= 0) close(terminal_);
        if (master_ >= 0) close(master_);
    }
    termios Mode() const {
        termios mode{};
        tcgetattr(terminal_, &mode);
        return mode;
    }
    // Reads one line in a thread and types `typed` once the echo is off.
    std::optional<SecretText> TypeWhileReading(const std::string& typed) {
        std::optional<SecretText> line = SecretText::Copy("unread");
        std::thread reader([&] { line = ReadStandardInputLine(64); });
        for (int i = 0; i < 5000 && (Mode().c_lflag & ECHO); ++i) std::this_thread::sleep_for(1ms);
        EXPECT_FALSE(Mode().c_lflag & ECHO) << "the echo was never switched off";
        EXPECT_EQ(write(master_, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        reader.join();
        return line;
    }
    // What the terminal showed since it was opened.
    std::string Shown() const {
        fcntl(master_, F_SETFL, O_NONBLOCK);
        char shown[256] = {};
        const ssize_t got = read(master_, shown, sizeof shown);
        return std::string(shown, got > 0 ? static_cast<std::size_t>(got) : 0u);
    }

    int master_ = -1, terminal_ = -1;
    std::optional<StandardInputSwap> swap_;
};

TEST_F(TerminalInput, TypingIsNotEchoedAndEchoComesBack) {
    EXPECT_TRUE(StandardInputIsTerminal());
    // A mistyped character erased, as a person does.
    EXPECT_EQ(Line(TypeWhileReading("4829x\x7f" "13\r")), "482913");
    EXPECT_TRUE(Mode().c_lflag & ECHO) << "the echo stayed off";
    EXPECT_EQ(Shown().find("482913"), std::string::npos);
}

TEST_F(TerminalInput, LinesPastedAtOnceReachTheirReads) {
    EXPECT_EQ(Line(TypeWhileReading("KORVANE-KEY\nadmin@demo.pl\n")), "KORVANE-KEY");
    EXPECT_EQ(Line(ReadStandardInputLine(64)), "admin@demo.pl");
}

TEST_F(TerminalInput, CtrlCEndsTheReadWithTheEchoBack) {
    EXPECT_EQ(Line(TypeWhileReading("4829\x03")), "<end>");
    EXPECT_TRUE(Mode().c_lflag & ECHO);
    EXPECT_TRUE(Mode().c_lflag & ISIG);
}

}  // namespace
}  // namespace korvane::platform
