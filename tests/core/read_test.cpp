// The event slot and the read path, seen from a process reading the node.
#include <string>

#include "support/fixture.h"

namespace {

using namespace tz2test;

// Address of the page that SetUp maps in the reader. ReadFaultTest passes it as a read buffer, so
// the mapping must exist before the read_only case runs.
constexpr std::uint32_t kReadOnly = 0x20000;

// Loads the module and opens the node from one simulated process. Producers are injected as
// interrupts, so the clock has to run on before their effect can be read; hence the short run_for
// after most of them.
class ReadTest : public ProbeTest {
  protected:
    void SetUp() override {
        ProbeTest::SetUp();
        ASSERT_EQ(t().load(), 0);
        reader = &t().spawn(0, "reader");
        reader->map(kReadOnly, 4096, true, false);
        fd = reader->open();
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        // A test may end with a read still waiting, as after a read that timed out. The signal
        // ends it and the 1 ms lets it return, so close comes after it.
        if (reader->busy()) reader->signal(2);
        t().run_for(milliseconds(1));
        reader->close(fd);
        ProbeTest::TearDown();
    }
    // Producers, played in interrupt context at `at`.
    void event_at(sim::Time at, unsigned char c) {
        // The lambda runs when the clock reaches `at`, after this helper has returned, so it
        // captures by value.
        auto fn = module_fn<void(unsigned char)>("probe_store_event");
        t().kernel().inject_interrupt(at, [fn, c] { fn(c); });
    }
    // Takes the bits alone; the brackets are added on publishing, so "+_" is read as "[+_]" and
    // has a frame length of 4.
    void frame_at(sim::Time at, const std::string &bits) {
        auto fn = module_fn<int(const char *, int)>("probe_publish_frame");
        t().kernel().inject_interrupt(
            at, [fn, bits] { fn(bits.data(), static_cast<int>(bits.size())); });
    }
    void clear_at(sim::Time at) {
        auto fn = module_fn<void()>("probe_clear_slot");
        t().kernel().inject_interrupt(at, [fn] { fn(); });
    }
    unsigned char slot() { return module_fn<unsigned char()>("probe_slot")(); }
    int frame_len() { return module_fn<int()>("probe_frame_len")(); }
    int frame_pos() { return module_fn<int()>("probe_frame_pos")(); }
    // For reads that should succeed: a negative result can't equal the data's size and fails here.
    // A timeout gives "<blocked>", which makes the caller's comparison fail too.
    std::string read(std::size_t n, sim::Time timeout = milliseconds(100)) {
        auto r = reader->read(fd, n, timeout);
        EXPECT_TRUE(r.has_value()) << "read did not return";
        if (!r) return "<blocked>";
        EXPECT_EQ(r->result, static_cast<long>(r->data.size()));
        return r->data;
    }
    sim::Process *reader = nullptr;
    int fd = -1;
};

TEST_F(ReadTest, EventStoredBeforeTheReadIsReturnedWithoutSleeping) {
    event_at(t().now(), 'T');
    t().run_for(microseconds(10));
    const auto switches = t().kernel().switches();
    const sim::Time before = t().now();
    EXPECT_EQ(read(16), "T");
    // Simulated time stands still unless the reader sleeps, so a difference of 0 shows that it
    // never waited.
    EXPECT_EQ(t().now() - before, 0);
    EXPECT_EQ(t().kernel().switches() - switches, 1u);  // into the call, and it returned
    EXPECT_EQ(slot(), 0);
}

TEST_F(ReadTest, BlockedReaderIsWokenByTheProducer) {
    // start_read hands back the pending call, so the test can move the clock while the reader
    // sleeps.
    auto call = reader->start_read(fd, 4);
    t().run_for(milliseconds(5));
    EXPECT_FALSE(call->done);
    event_at(t().now() + milliseconds(1), '5');
    ASSERT_TRUE(reader->wait(call, milliseconds(10)));
    EXPECT_EQ(call->result, 1);
    EXPECT_EQ(call->data, "5");
}

TEST_F(ReadTest, FrameTextInOneReadThenTheEndByte) {
    frame_at(t().now(), "+_++_");
    t().run_for(microseconds(10));
    EXPECT_EQ(read(64), "[+_++_]");
    // The end byte is never joined to the text: the read of 64 had room for it after 7 characters,
    // yet it takes a read of its own, which also empties the slot.
    EXPECT_EQ(read(64), std::string(1, '\0'));
    EXPECT_EQ(frame_len(), 0);
    EXPECT_EQ(slot(), 0);
}

TEST_F(ReadTest, FrameTextPieceByPiece) {
    frame_at(t().now(), "+_+");
    t().run_for(microseconds(10));
    std::string got;
    // Three bits and two brackets make five reads of one byte; the sixth gets the end byte.
    for (int i = 0; i < 5; ++i) got += read(1);
    EXPECT_EQ(got, "[+_+]");
    EXPECT_EQ(read(1), std::string(1, '\0'));
    EXPECT_EQ(frame_len(), 0);
}

TEST_F(ReadTest, CountZeroConsumesNothingAndDoesNotWait) {
    auto r = reader->read(fd, 0, milliseconds(1));
    ASSERT_TRUE(r.has_value());  // no frame, empty slot: still no wait
    EXPECT_EQ(r->result, 0);
    frame_at(t().now(), "++");
    t().run_for(microseconds(10));
    r = reader->read(fd, 0, milliseconds(1));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->result, 0);
    EXPECT_EQ(frame_pos(), 0);
    EXPECT_EQ(read(64), "[++]");
}

TEST_F(ReadTest, EventStoredDuringAFrameIsSwallowedByTheEndOfFrameRead) {
    frame_at(t().now(), "__");
    t().run_for(microseconds(10));
    EXPECT_EQ(read(2), "[_");
    // The text is "[__]" and two of its characters are still unread when H enters the slot. They
    // come out unharmed, but the end byte's read clears the slot and H with it.
    event_at(t().now(), 'H');
    t().run_for(microseconds(10));
    EXPECT_EQ(read(64), "_]");
    EXPECT_EQ(read(64), std::string(1, '\0'));
    EXPECT_EQ(slot(), 0);
    EXPECT_FALSE(reader->read(fd, 1, milliseconds(50)).has_value());  // the H is gone
}

TEST_F(ReadTest, SlotEmptiedWhileAFramePendsDoesNotHoldTheFrameBack) {
    frame_at(t().now(), "+_");
    t().run_for(microseconds(10));
    EXPECT_EQ(read(2), "[+");
    // The pending frame alone must satisfy the reader; if the wait looked only at the slot, the
    // next read would give "<blocked>".
    clear_at(t().now());
    t().run_for(microseconds(10));
    EXPECT_EQ(read(64), "_]");
    clear_at(t().now());  // and again before the end byte
    t().run_for(microseconds(10));
    EXPECT_EQ(read(64), std::string(1, '\0'));
    EXPECT_EQ(frame_len(), 0);
}

TEST_F(ReadTest, SeveralReadersAreWokenAndOneGetsTheEvent) {
    sim::Process &r2 = t().spawn(0, "reader2");
    sim::Process &r3 = t().spawn(0, "reader3");
    const int fd2 = r2.open(), fd3 = r3.open();
    auto a = reader->start_read(fd, 1);
    auto b = r2.start_read(fd2, 1);
    auto c = r3.start_read(fd3, 1);
    // Lets all three readers fall asleep before the event comes.
    t().run_for(milliseconds(1));
    event_at(t().now(), 'I');
    t().run_for(milliseconds(1));
    const int done = a->done + b->done + c->done;
    EXPECT_EQ(done, 1);
    for (auto &call : {a, b, c})
        if (call->done) {
            EXPECT_EQ(call->data, "I");
        }
    // The others went back to sleep and take the next event.
    event_at(t().now(), 'h');
    t().run_for(milliseconds(1));
    EXPECT_EQ(a->done + b->done + c->done, 2);
    // One of the three is still waiting, and the test does not fix which, so each gets the signal
    // before the files are closed.
    r2.signal(2);
    r3.signal(2);
    reader->signal(2);
    t().run_for(milliseconds(1));
    r2.close(fd2);
    r3.close(fd3);
}

TEST_F(ReadTest, SignalWhileWaitingReturnsRestartAndChangesNothing) {
    auto call = reader->start_read(fd, 8);
    t().run_for(milliseconds(2));
    reader->signal(2);
    ASSERT_TRUE(reader->wait(call, milliseconds(1)));
    // The module's raw return value is seen here; a real kernel would turn it into EINTR or
    // restart the call.
    EXPECT_EQ(call->result, -ERESTARTSYS);
    EXPECT_EQ(slot(), 0);
    EXPECT_EQ(frame_len(), 0);
    event_at(t().now(), 'X');
    t().run_for(microseconds(10));
    EXPECT_EQ(read(8), "X");
}

TEST_F(ReadTest, MaximumFrameFillsAllOfTheText) {
    std::string bits;
    // Starts "_++_++", so a lost or doubled character shifts the rest and shows in the comparison.
    // With the brackets, 256 bits give 258 characters.
    for (int i = 0; i < 256; ++i) bits += (i % 3) ? '+' : '_';
    frame_at(t().now(), bits);
    t().run_for(microseconds(10));
    const std::string text = read(1000);
    ASSERT_EQ(text.size(), 258u);
    EXPECT_EQ(text, "[" + bits + "]");
    EXPECT_EQ(read(1000), std::string(1, '\0'));
}

// A user buffer that fails the check or faults: -EFAULT, nothing consumed.
struct BadBuffer {
    // Also the suffix of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *what;
    std::uint32_t addr;
};

// GoogleTest finds this by argument type and prints the name instead of the raw bytes.
void PrintTo(const BadBuffer &b, std::ostream *os) { *os << b.what; }

class ReadFaultTest : public ReadTest, public ::testing::WithParamInterface<BadBuffer> {};

TEST_P(ReadFaultTest, EventStaysInTheSlot) {
    event_at(t().now(), 'K');
    t().run_for(microseconds(10));
    auto c = reader->start_read(fd, 1, GetParam().addr);
    ASSERT_TRUE(reader->wait(c, milliseconds(1)));
    EXPECT_EQ(c->result, -EFAULT);
    EXPECT_EQ(slot(), 'K');
    EXPECT_EQ(read(1), "K");
}

TEST_P(ReadFaultTest, FramePositionAndEndByteStay) {
    frame_at(t().now(), "+_");
    t().run_for(microseconds(10));
    auto c = reader->start_read(fd, 64, GetParam().addr);
    ASSERT_TRUE(reader->wait(c, milliseconds(1)));
    EXPECT_EQ(c->result, -EFAULT);
    EXPECT_EQ(frame_pos(), 0);
    EXPECT_EQ(read(64), "[+_]");
    // The text has been read, so this fault hits the end byte; the frame must stay pending until a
    // good buffer takes it.
    c = reader->start_read(fd, 64, GetParam().addr);
    ASSERT_TRUE(reader->wait(c, milliseconds(1)));
    EXPECT_EQ(c->result, -EFAULT);
    EXPECT_EQ(frame_len(), 4);  // the frame stays pending
    EXPECT_EQ(slot(), '[');
    EXPECT_EQ(read(64), std::string(1, '\0'));
}

// Three ways to fail: an address with no mapping, one above the 3 GB user limit of 32-bit Linux,
// and a page that is present but not writable.
INSTANTIATE_TEST_SUITE_P(Buffers, ReadFaultTest,
                         ::testing::Values(BadBuffer{"unmapped", 0x00500000u},
                                           BadBuffer{"kernel_address", 0xC0001000u},
                                           BadBuffer{"read_only", kReadOnly}),
                         [](const auto &info) { return std::string(info.param.what); });

}  // namespace
