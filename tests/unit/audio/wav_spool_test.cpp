/*
 * Runs the recording spool against real files in a temporary directory: the 44-byte WAV header,
 * the appending writer, the JSON record beside each WAV, the recovery scan and the sweep for
 * leftovers. A session is created, appended to, finished, then marked uploaded or deleted, and the
 * raw files are read back to see what a later start would find. Crashed sessions are written by
 * hand instead, because the scan leaves a session with a live writer alone. Locks, held upload
 * marks, injected fsync failures and the file size limit reach beyond one object, so a test that
 * sets them must undo them in order.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "audio_engine/spool.h"
#include "audio_engine/wav.h"
#include "base/atomic_file.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "support/file_lock.h"
#include "support/temp_dir.h"

namespace tovren::audio_engine {
namespace {

// Builds a little-endian value from the highest byte down, so the bytes 00 7D 00 00 give 0x7D00,
// or 32000. The unsigned cast keeps a byte above 0x7F from being sign-extended over the upper
// bits. The caller must make sure four bytes exist at the offset, as nothing checks it here.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
// The low byte comes first: FE FF is read as 0xFE | 0xFF00, which is 0xFFFE, the bit pattern of
// the sample -2.
std::uint16_t u16_at(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// Copies by range, so zero bytes inside the header survive, which a C string conversion would cut
// at.
std::string as_string(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(WavEncoding, HeaderFieldsForEachLayout) {
  struct Case {
    std::size_t samples;
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint16_t written_channels;
    std::uint32_t byte_rate;
    std::uint16_t block_align;
  };
  // Byte rate is rate times channels times two bytes: 16000 * 2 * 2 = 64000. In the last row 96000
  // * 32768 * 2 = 6291456000 does not fit in 32 bits, and the block size of 65536 is one too many
  // for 16 bits, so both fields must stop at their maximum and not wrap to a small number.
  const Case cases[] = {
      {0, 16000, 2, 2, 64000, 4},
      {10, 16000, 1, 1, 32000, 2},
      {4, 16000, 0, 1, 32000, 2},  // zero channels is written as one
      {0, 96000, 0x8000, 0x8000, 4294967295u, 0xFFFF}  // byte rate saturates,
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    const std::vector<std::int16_t> samples(c.samples, -2);
    const std::string b = as_string(audio_engine::encode_wav_pcm16(samples, c.rate, c.channels));
    ASSERT_EQ(b.size(), 44 + 2 * c.samples);
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own eight leading bytes: ten samples make a 64-byte file that
    // states 56.
    EXPECT_EQ(u32_at(b, 4), 36 + 2 * c.samples);
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(b, 16), 16u);
    EXPECT_EQ(u16_at(b, 20), 1);
    EXPECT_EQ(u16_at(b, 22), c.written_channels);
    EXPECT_EQ(u32_at(b, 24), c.rate);
    EXPECT_EQ(u32_at(b, 28), c.byte_rate);
    EXPECT_EQ(u16_at(b, 32), c.block_align);
    EXPECT_EQ(u16_at(b, 34), 16);
    EXPECT_EQ(b.substr(36, 4), "data");
    EXPECT_EQ(u32_at(b, 40), 2 * c.samples);
    if (c.samples > 0) {
      EXPECT_EQ(u16_at(b, 44), 0xFFFE);  // little-endian -2
    }
  }
  // Adding the 36 header bytes to 0xFFFFFFF0 would wrap round to 20 in 32 bits, and a reader would
  // then take a huge recording for a tiny one.
  const auto big = audio_engine::wav_header(0xFFFFFFF0u, 16000, 2);
  EXPECT_EQ(u32_at(std::string(big.begin(), big.end()), 4), 0xFFFFFFFFu);  // RIFF size saturates
}

class SpoolTest : public ::testing::Test {
 protected:
  // Must stay declared before spool_dir, whose initialiser calls tmp.path(); members are
  // initialised in declaration order. Each test builds its own fixture, so no files carry over
  // between tests.
  test::TempDir tmp;
  std::filesystem::path spool_dir = ensure_spool_dir(tmp.path());

  // Reads the file itself and not the writer's counters, so the cadence checks see what a crash at
  // that moment would leave behind.
  std::string header_of(const CrashSafeAudioSpool& s) { return read_file(s.path()).substr(0, 44); }
};

TEST_F(SpoolTest, CreateWritesEmptyHeaderAndRecordingMeta) {
  auto spool = create_spool_session(spool_dir, "Standup", "Zoom Meeting", 16000, 2);
  const SpoolSessionMeta& m = spool.meta();
  EXPECT_TRUE(ids::is_meeting_id(m.session_id));
  EXPECT_EQ(m.status, SpoolStatus::Recording);
  EXPECT_EQ(m.created_at, m.updated_at);
  const std::string wav = read_file(spool.path());
  // A new spool is already a complete WAV with no audio, byte for byte what the encoder gives for
  // no samples. A crash before the first append therefore still leaves a file with a whole header.
  EXPECT_EQ(wav, as_string(audio_engine::encode_wav_pcm16({}, 16000, 2)));
  const auto meta = spool_meta_from_json(parse_json_strict(read_file(spool_meta_path(spool_dir, m.session_id))));
  // The record is on disk as soon as creation returns, so a crash right afterwards leaves metadata
  // that the recovery scan can find.
  EXPECT_EQ(meta, m);
  struct stat st {};
  ASSERT_EQ(::stat(spool.path().c_str(), &st), 0);
  // Only the owner may read or write the recording; group and others get no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(is_spool_session_active(m.session_id));
}

TEST_F(SpoolTest, HeaderRefreshCadence) {
  // 65535 stereo samples stay below the interval; one more reaches it.
  {
    auto spool = create_spool_session(spool_dir, "t", "p", 16000, 2);
    // The count is of 16-bit values, not stereo pairs: 65535 of them are 131070 bytes. The single
    // value after it brings the total to 131072, which triggers the header rewrite and sets the
    // byte counter back to zero.
    append_spool_samples(spool, std::vector<std::int16_t>(65535, 1));
    EXPECT_EQ(u32_at(header_of(spool), 40), 0u);
    append_spool_samples(spool, std::vector<std::int16_t>(1, 1));
    EXPECT_EQ(u32_at(header_of(spool), 40), 131072u);
    EXPECT_EQ(spool.bytes_since_refresh(), 0u);
  }
  // Appends of 32000 bytes: first rewritten after the fifth, unchanged after the sixth.
  auto spool = create_spool_session(spool_dir, "t", "p", 16000, 2);
  const std::vector<std::int16_t> block(16000, 7);
  for (int i = 1; i <= 6; ++i) {
    append_spool_samples(spool, block);
    const std::string h = header_of(spool);
    // Four appends make 128000 bytes, still under the 131072 seen above; the fifth makes 160000
    // and the header is rewritten. Counting then starts again, so the sixth append leaves only
    // 32000 bytes pending and the header keeps its old value.
    const std::uint32_t want = i < 5 ? 0 : 160000;
    EXPECT_EQ(u32_at(h, 40), want) << "after append " << i;
    EXPECT_EQ(u32_at(h, 4), want + 36) << "after append " << i;
  }
  EXPECT_EQ(spool.data_bytes(), 192000u);
  // The file is already 32000 bytes longer than its header states. The audio is written at each
  // append and only the header lags behind, which is why a crashed recording can be repaired from
  // its length.
  EXPECT_EQ(read_file(spool.path()).size(), 44u + 192000u);
}

TEST_F(SpoolTest, FinishDescribesEveryByteAndMovesToPendingUpload) {
  auto spool = create_spool_session(spool_dir, "t", "p", 16000, 2);
  append_spool_samples(spool, std::vector<std::int16_t>(1000, 3));
  // Copied before the move below, because finishing takes the spool over and it should not be read
  // afterwards.
  const std::string id = spool.meta().session_id;
  const SpoolSessionMeta done = audio_engine::finish_spool(std::move(spool));
  EXPECT_EQ(done.status, SpoolStatus::PendingUpload);
  EXPECT_FALSE(is_spool_session_active(id));
  const std::string wav = read_file(spool_wav_path(spool_dir, id));
  EXPECT_EQ(wav.size(), 2044u);
  // 2000 bytes are far below the refresh interval, so without the final rewrite in finish the
  // header would still state zero.
  EXPECT_EQ(u32_at(wav, 40), 2000u);
  const auto meta = spool_meta_from_json(parse_json_strict(read_file(spool_meta_path(spool_dir, id))));
  EXPECT_EQ(meta.status, SpoolStatus::PendingUpload);
}

TEST_F(SpoolTest, ShortWriteIsCutBackToTheCountedFrames) {
  auto spool = create_spool_session(spool_dir, "t", "p", 16000, 2);
  append_spool_samples(spool, std::vector<std::int16_t>(500, 1));  // 1000 bytes
  // A file size limit lets the next append through only partly.
  struct sigaction ignore {}, old {};
  // Writing past the limit raises SIGXFSZ, whose default action ends the process. With the signal
  // ignored, the write reports an error the spool can handle.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // The file holds 1044 bytes, so 301 of the next 1000 still fit. That is 75 stereo frames and one
  // stray byte, which makes the cut fall inside a sample. Only the soft limit is lowered, so the
  // process may raise it again afterwards.
  small.rlim_cur = 44 + 1000 + 301;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The outcome is kept in a flag so that the limit and the signal handler are back in place
  // before the checks run; both apply to the whole process.
  bool threw = false;
  try {
    append_spool_samples(spool, std::vector<std::int16_t>(500, 2));
  } catch (const SystemError&) {
    threw = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_TRUE(threw);
  // The failed append counts for nothing, and the 301 bytes that did reach the disk are cut off
  // again. Left in place, the odd byte would shift each later sample by half its width.
  EXPECT_EQ(spool.data_bytes(), 1000u);
  EXPECT_EQ(read_file(spool.path()).size(), 1044u);
  // The writer carries on right after the counted bytes.
  append_spool_samples(spool, std::vector<std::int16_t>(2, 9));
  const std::string wav = read_file(spool.path());
  EXPECT_EQ(wav.size(), 1048u);
  // The new sample sits at offset 44 + 1000, directly after the last counted byte, so the writer's
  // position went back together with the file length.
  EXPECT_EQ(u16_at(wav, 1044), 9);
}

TEST_F(SpoolTest, RepairHeader) {
  const auto path = spool_dir / "x.wav";
  struct Case {
    std::size_t length;
    std::uint32_t stored_data;
    std::uint32_t want_data;
  };
  // The data size comes from the file length and not from the stored value: a bare header that
  // claims 999 bytes is set to 0, a crashed file that claims 0 is set to 32000, and a correct 10
  // stays, even though ten bytes are not a whole number of stereo frames.
  for (const Case c : {Case{44, 999, 0}, Case{44 + 32000, 0, 32000}, Case{44 + 10, 10, 10}}) {
    auto bytes = audio_engine::wav_header(c.stored_data, 16000, 2);
    std::string file(bytes.begin(), bytes.end());
    file.resize(c.length, '\x01');
    atomic_write_file(path, "x", file);
    // The return value is the length of the whole file, header included, not the data size written
    // into it.
    EXPECT_EQ(audio_engine::repair_wav_header(path), c.length);
    const std::string after = read_file(path);
    EXPECT_EQ(u32_at(after, 40), c.want_data);
    EXPECT_EQ(u32_at(after, 4), c.want_data + 36);
    EXPECT_EQ(after.size(), c.length);
  }
  // One byte short of a header, the smallest step into the range where there is no complete header
  // to patch.
  atomic_write_file(path, "x", std::string(43, '\0'));
  try {
    audio_engine::repair_wav_header(path);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "WAV file shorter than 44-byte RIFF header");
  }
  try {
    audio_engine::repair_wav_header(spool_dir / "missing.wav");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(outer_message(e), "Failed opening WAV spool " + (spool_dir / "missing.wav").string());
  }
}

// --- recovery scan -----------------------------------------------------------------------------------

OrderedJson meta_json(const std::string& id, const std::string& status, const std::string& created) {
  SpoolSessionMeta m;
  m.session_id = id;
  m.title = "Call";
  m.provider_name = "Zoom";
  m.created_at = created;
  // Both times start out equal, so a test can tell that recovery rewrote a record by its changed
  // update time.
  m.updated_at = created;
  // The parse result is dereferenced unchecked, so the status must be a known name. A record with
  // an unknown status is made by editing the finished JSON instead.
  m.status = *parse_spool_status(status);
  return spool_meta_to_file_json(m);
}

// The header states zero data bytes whatever is appended, like a recording that crashed before its
// first refresh. A nonzero size at offset 40 later on therefore proves that a repair ran, and a
// zero proves that none did.
void put_wav(const std::filesystem::path& dir, const std::string& id, std::size_t audio_bytes) {
  auto h = audio_engine::wav_header(0, 16000, 2);
  std::string file(h.begin(), h.end());
  file.append(audio_bytes, '\x02');
  atomic_write_file(dir / (id + ".wav"), id, file);
}

// Takes the text as it is, without parsing, so that broken JSON and duplicate keys can be planted.
// The name is the full file name, suffix included.
void put_meta(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
  atomic_write_file(dir / name, "m", text);
}

TEST_F(SpoolTest, RecoveryListsRepairsAndSkips) {
  const std::string crashed = "mtg_00000000000a";
  put_meta(spool_dir, crashed + ".meta.json", dump_pretty(meta_json(crashed, "recording", "2026-01-01T10:00:00+00:00")));
  put_wav(spool_dir, crashed, 32000);

  const std::string pending = "mtg_00000000000b";
  put_meta(spool_dir, pending + ".meta.json", dump_pretty(meta_json(pending, "pending_upload", "2026-01-02T10:00:00+00:00")));
  put_wav(spool_dir, pending, 4);

  struct Skipped {
    std::string id;
    std::string meta;
    std::size_t audio;
  };
  // A discarded value means that the key is to be erased. Null cannot serve as that signal, since
  // storing an explicit null is a case of its own below. The record is taken by value, so the edit
  // stays local.
  auto with = [](OrderedJson j, const char* key, OrderedJson v) {
    if (v.is_discarded()) {
      j.erase(key);
    } else {
      j[key] = v;
    }
    return dump_pretty(j);
  };
  // The rows differ in why they are passed over: already uploaded, no audio, a missing member, a
  // null where text belongs, an unknown status, an id that does not match the file, and a repeated
  // key. One bad record must not stop the scan from returning the two good sessions.
  const std::vector<Skipped> skipped = {
      {"mtg_000000000001", dump_pretty(meta_json("mtg_000000000001", "uploaded", "2026-01-03T00:00:00+00:00")), 100},
      {"mtg_000000000002", dump_pretty(meta_json("mtg_000000000002", "recording", "2026-01-03T00:00:00+00:00")), 0},
      {"mtg_000000000003", with(meta_json("mtg_000000000003", "recording", "x"), "retryCount", OrderedJson(OrderedJson::value_t::discarded)), 100},
      {"mtg_000000000004", with(meta_json("mtg_000000000004", "recording", "x"), "liveNotes", nullptr), 100},
      {"mtg_000000000005", with(meta_json("mtg_000000000005", "recording", "x"), "status", "done"), 100},
      // The id inside must be ours and name the file itself.
      {"mtg_000000000006", dump_pretty(meta_json("../../evil", "recording", "x")), 100},
      {"mtg_000000000007", dump_pretty(meta_json("mtg_00000000000a", "recording", "x")), 100},
      {"mtg_000000000008", "{\"sessionId\":\"mtg_000000000008\",\"sessionId\":\"mtg_000000000008\"}", 100},
  };
  for (const Skipped& s : skipped) {
    put_meta(spool_dir, s.id + ".meta.json", s.meta);
    // A size of zero means that no WAV is created at all, not one that holds a bare header.
    if (s.audio) put_wav(spool_dir, s.id, s.audio);
  }
  // Neither name is a meeting id followed by exactly .meta.json, so the scan must not take them
  // for sessions.
  put_meta(spool_dir, "NOTES.meta.json", "{}");
  put_meta(spool_dir, "mtg_000000000009.meta.json.bak", "{}");

  const auto list = recover_spool_sessions(spool_dir);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].session_id, pending);  // the later day first
  EXPECT_EQ(list[1].session_id, crashed);
  EXPECT_EQ(list[1].status, SpoolStatus::PendingUpload);
  EXPECT_NE(list[1].updated_at, "2026-01-01T10:00:00+00:00");

  const std::string wav = read_file(spool_dir / (crashed + ".wav"));
  EXPECT_EQ(u32_at(wav, 40), 32000u);
  const auto stored = spool_meta_from_json(parse_json_strict(read_file(spool_meta_path(spool_dir, crashed))));
  // The listed entry and the file agree after recovery, including the new status and update time,
  // so a second start would see the same state.
  EXPECT_EQ(stored, list[1]);
  // Skipped sessions keep their files as they were.
  for (const Skipped& s : skipped) {
    SCOPED_TRACE(s.id);
    EXPECT_EQ(read_file(spool_dir / (s.id + ".meta.json")), s.meta);
    if (s.audio) {
      // The size planted by put_wav is still zero, so a record is judged before its WAV is
      // repaired, and a rejected one costs its audio file no change.
      EXPECT_EQ(u32_at(read_file(spool_dir / (s.id + ".wav")), 40), 0u);
    }
  }
  // A spool directory that does not exist gives an empty list and not an error.
  EXPECT_TRUE(recover_spool_sessions(tmp.path() / "nope").empty());
}

// A start removes what a crash left that no record owns, and only that: files of other names, files with
// a record that wants them, files still being written and locked files all stay.
TEST_F(SpoolTest, SweepRemovesOnlyLeftoversNoRecordOwns) {
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  // The file time is set back after the write, because writing sets it to the present. An hour is
  // old enough for the sweep to stop taking a file for one still being created.
  auto put = [&](const std::string& name, const std::string& bytes, bool old) {
    atomic_write_file(spool_dir / name, "x", bytes);
    if (old) std::filesystem::last_write_time(spool_dir / name, old_time);
  };
  const auto h = wav_header(0, 16000, 2);
  const std::string header(h.begin(), h.end());
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string name;
    std::string bytes;
    bool old;
    bool goes;
  };
  // A temporary file goes only if it is old and its name is a meeting id, a lower-case UUID and
  // .tmp. The near misses each break one part of that: a further suffix, a prefix that is no
  // meeting id, or one upper-case digit in the UUID.
  const std::vector<Case> cases = {
      {"mtg_000000000001.wav", header + "audio", false, true},  // marked uploaded below
      {"mtg_000000000002.wav", header + "audio", true, false},  // pending below
      {"mtg_000000000003.wav", header, true, true},             // a failed create
      {"mtg_000000000004.wav", "", true, true},
      {"mtg_000000000005.wav", header, false, false},           // a create may still be under way
      {"mtg_000000000006.wav", header + "audio", true, false},  // audio without a record is not ours to judge
      {"mtg_000000000007.wav", header, true, false},            // metadata unreadable: kept
      {"mtg_000000000008.wav", header + "audio", true, false},  // uploaded, but locked by another program
      {"mtg_000000000001." + uuid + ".tmp", "{", true, true},
      {"mtg_000000000001." + uuid + ".tmp.x", "{", true, false},
      {"mtg_000000000002." + uuid + ".tmp", "{", false, false},  // a write may still be under way
      {"notes." + uuid + ".tmp", "{", true, false},
      {"mtg_000000000001.0f8fad5b-d9cb-469f-a165-70867728950E.tmp", "{", true, false},
      {"MTG_000000000003.wav", header, true, false},
      {"mtg_000000000009.wave", header, true, false},
  };
  for (const Case& c : cases) put(c.name, c.bytes, c.old);
  put_meta(spool_dir, "mtg_000000000001.meta.json", dump_pretty(meta_json("mtg_000000000001", "uploaded", "t")));
  put_meta(spool_dir, "mtg_000000000002.meta.json", dump_pretty(meta_json("mtg_000000000002", "pending_upload", "t")));
  put_meta(spool_dir, "mtg_000000000007.meta.json", "{broken");
  put_meta(spool_dir, "mtg_000000000008.meta.json", dump_pretty(meta_json("mtg_000000000008", "uploaded", "t")));
  // The link and the directory carry names that fit the temporary file pattern, so a match by name
  // alone would remove them.
  std::filesystem::create_symlink(spool_dir / "mtg_000000000003.wav", spool_dir / ("mtg_00000000000a." + uuid + ".tmp"));
  std::filesystem::create_directory(spool_dir / ("mtg_00000000000b." + uuid + ".tmp"));
  // Has to stay alive to the end of the test, since the second sweep also relies on this WAV being
  // locked.
  test::ForeignFileLock other(spool_wav_path(spool_dir, "mtg_000000000008"));
  ASSERT_TRUE(other.locked());

  const std::size_t going = std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.goes; });
  // Four rows are marked to go: the uploaded WAV, two old WAVs without a record, and the old
  // temporary file. The expected number is taken from the table, so a new row needs no second
  // edit.
  EXPECT_EQ(sweep_spool_leftovers(spool_dir), going);
  for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(spool_dir / c.name), !c.goes) << c.name;
  for (const char* id : {"mtg_000000000001", "mtg_000000000002", "mtg_000000000007", "mtg_000000000008"})
    EXPECT_TRUE(std::filesystem::exists(spool_meta_path(spool_dir, id))) << id;
  // The link's target is among the swept files, so the link now dangles. is_symlink looks at the
  // link itself, while exists would follow it and report false.
  EXPECT_TRUE(std::filesystem::is_symlink(spool_dir / ("mtg_00000000000a." + uuid + ".tmp")));
  EXPECT_TRUE(std::filesystem::is_directory(spool_dir / ("mtg_00000000000b." + uuid + ".tmp")));
  EXPECT_EQ(recover_spool_sessions(spool_dir).size(), 1u);  // the pending one, untouched
  EXPECT_EQ(sweep_spool_leftovers(spool_dir), 0u);
}

// Reads the disk only. The spool's own queries also know of marks held in memory, so comparing the
// two shows which state has really been written.
SpoolSessionMeta read_meta_file(const std::filesystem::path& dir, const std::string& id) {
  return spool_meta_from_json(parse_json_strict(read_file(spool_meta_path(dir, id))));
}

// The cloud has the recording but the disk refuses its mark: the WAV goes all the same, the session is
// never listed or written as pending again in this run, and the first write the disk takes is its mark.
TEST_F(SpoolTest, AnUploadedMarkTheDiskRefusesIsHeldUntilItCanBeWritten) {
  auto spool = create_spool_session(spool_dir, "t", "p", 16000, 2);
  append_spool_samples(spool, std::vector<std::int16_t>(1000, 1));
  SpoolSessionMeta meta = finish_spool(std::move(spool));
  const std::string id = meta.session_id;
  // Failures stay on until the value is set back to 0, so the mark and the scan that follow both
  // meet a disk that refuses writes.
  set_fsync_failures_for_tests(-1);
  EXPECT_THROW(mark_spool_uploaded(spool_dir, id, "tr_9"), SystemError);
  EXPECT_FALSE(std::filesystem::exists(spool_wav_path(spool_dir, id)));
  EXPECT_TRUE(spool_session_uploaded(spool_dir, id));
  EXPECT_TRUE(recover_spool_sessions(spool_dir).empty());
  // Memory says uploaded while the file still says pending. The scan has to trust the held mark,
  // or the session would be offered for a second upload although its audio is gone.
  EXPECT_EQ(read_meta_file(spool_dir, id).status, SpoolStatus::PendingUpload);
  set_fsync_failures_for_tests(0);
  // A failed upload's bookkeeping, written later, still says uploaded.
  meta.retry_count = 4;
  // This copy was taken before the upload and still carries the pending status. The held mark is
  // laid over it when it is written, so a stale copy cannot undo the upload.
  write_spool_meta(spool_dir, meta);
  const auto stored = read_meta_file(spool_dir, id);
  EXPECT_EQ(stored.status, SpoolStatus::Uploaded);
  EXPECT_EQ(stored.remote_transcript_id, "tr_9");

  // The next scan writes a held mark once the disk takes it.
  auto other = create_spool_session(spool_dir, "u", "p", 16000, 2);
  append_spool_samples(other, std::vector<std::int16_t>(1000, 1));
  const std::string other_id = finish_spool(std::move(other)).session_id;
  set_fsync_failures_for_tests(-1);
  EXPECT_THROW(mark_spool_uploaded(spool_dir, other_id, "tr_10"), SystemError);
  EXPECT_TRUE(recover_spool_sessions(spool_dir).empty());
  set_fsync_failures_for_tests(0);
  // Returns nothing just as the scan before it did, but this one also saves the mark, as the file
  // shows afterwards.
  EXPECT_TRUE(recover_spool_sessions(spool_dir).empty());
  EXPECT_EQ(read_meta_file(spool_dir, other_id).status, SpoolStatus::Uploaded);
  // Drops what is held in memory, so the next answer can come only from the file.
  forget_held_uploaded_marks_for_tests();
  EXPECT_TRUE(spool_session_uploaded(spool_dir, other_id));
}

// What an uploaded recording still owes its cloud meeting is written with the mark, kept by a held mark the
// disk refused, listed until it is settled, and absent from a record that owes nothing (as older files are).
TEST_F(SpoolTest, WhatAnUploadedRecordingOwesIsWrittenWithItsMark) {
  auto spool = create_spool_session(spool_dir, "t", "p", 16000, 2);
  append_spool_samples(spool, std::vector<std::int16_t>(1000, 1));
  const std::string id = finish_spool(std::move(spool)).session_id;
  // Searches the raw text, because the members must be missing altogether and not present as null.
  // The word is part of both owedTitle and owedNotes, so one search covers the two.
  EXPECT_EQ(read_file(spool_meta_path(spool_dir, id)).find("owed"), std::string::npos);
  EXPECT_TRUE(spool_sessions_owed(spool_dir).empty());

  set_fsync_failures_for_tests(-1);
  // The callback edits the record as part of the mark, so the status and what is owed cannot be
  // saved apart. When the write fails, the edit is kept along with the held mark.
  EXPECT_THROW(mark_spool_uploaded(spool_dir, id, "tr_1", [](SpoolSessionMeta& r) { r.owed.notes = "agenda"; }),
               SystemError);
  set_fsync_failures_for_tests(0);
  ASSERT_EQ(spool_sessions_owed(spool_dir).size(), 1u);
  EXPECT_EQ(read_spool_record(spool_dir, id)->owed.notes, "agenda");
  // A change of the held mark is the write that takes it to disk.
  const auto changed = update_spool_record(spool_dir, id, [](SpoolSessionMeta& r) {
    // The change is applied to the held mark and not to the older file, so a single write brings
    // the status, the transcript id, the earlier notes and this title to disk together.
    r.owed.title = "Renamed";
    return true;
  });
  ASSERT_TRUE(changed);
  const auto stored = read_meta_file(spool_dir, id);
  EXPECT_EQ(stored.status, SpoolStatus::Uploaded);
  EXPECT_EQ(stored.remote_transcript_id, "tr_1");
  EXPECT_EQ(stored.owed, (SpoolOwed{"Renamed", "agenda"}));

  (void)update_spool_record(spool_dir, id, [](SpoolSessionMeta& r) {
    r.owed = SpoolOwed{};
    return true;
  });
  EXPECT_TRUE(spool_sessions_owed(spool_dir).empty());
  EXPECT_EQ(read_file(spool_meta_path(spool_dir, id)).find("owed"), std::string::npos);
  EXPECT_FALSE(update_spool_record(spool_dir, "mtg_000000000099", [](SpoolSessionMeta&) { return true; }));
}

TEST_F(SpoolTest, RecoveryLeavesTheRecordingSessionAlone) {
  auto live = create_spool_session(spool_dir, "live", "p", 16000, 2);
  append_spool_samples(live, std::vector<std::int16_t>(1000, 1));
  EXPECT_TRUE(recover_spool_sessions(spool_dir).empty());
  const auto meta = spool_meta_from_json(parse_json_strict(read_file(spool_meta_path(spool_dir, live.meta().session_id))));
  EXPECT_EQ(meta.status, SpoolStatus::Recording);
  // The 2000 appended bytes are below the refresh interval, so a zero here shows that the scan did
  // not patch the header under the running writer.
  EXPECT_EQ(u32_at(header_of(live), 40), 0u);

  // Named by the caller (for example a writer in another process).
  const std::string other = "mtg_0000000000cc";
  put_meta(spool_dir, other + ".meta.json", dump_pretty(meta_json(other, "recording", "t")));
  put_wav(spool_dir, other, 8);
  EXPECT_TRUE(recover_spool_sessions(spool_dir, other).empty());
  // The same files are recovered once the id is no longer passed in, so the argument alone had
  // held them back. The live session is still left out, which keeps the count at one.
  EXPECT_EQ(recover_spool_sessions(spool_dir).size(), 1u);
}

// A recording whose WAV another program holds locked (its writer, or its upload) is neither repaired, nor
// listed, nor rewritten; once the lock is gone the next scan recovers it as usual.
TEST_F(SpoolTest, RecoveryLeavesAWavLockedElsewhereAlone) {
  const std::string id = "mtg_0000000000ab";
  const std::string meta_text = dump_pretty(meta_json(id, "recording", "t"));
  put_meta(spool_dir, id + ".meta.json", meta_text);
  put_wav(spool_dir, id, 8);
  test::ForeignFileLock other(spool_wav_path(spool_dir, id));
  ASSERT_TRUE(other.locked());
  EXPECT_TRUE(recover_spool_sessions(spool_dir).empty());
  // Compares the whole text, so even a new update time would show.
  EXPECT_EQ(read_file(spool_meta_path(spool_dir, id)), meta_text);
  EXPECT_EQ(u32_at(read_file(spool_wav_path(spool_dir, id)), 40), 0u);
  // Deletion is refused as a whole: the record stays as well as the locked WAV, and so no audio is
  // left behind without its metadata.
  EXPECT_EQ(delete_unlocked_spool_files(spool_dir, id), SpoolDelete::InUse);
  EXPECT_TRUE(std::filesystem::exists(spool_wav_path(spool_dir, id)));
  EXPECT_TRUE(std::filesystem::exists(spool_meta_path(spool_dir, id)));

  other.unlock();
  const auto list = recover_spool_sessions(spool_dir);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].status, SpoolStatus::PendingUpload);
  EXPECT_GT(u32_at(read_file(spool_wav_path(spool_dir, id)), 40), 0u);
}

// The writer holds the lock from creation to finish; an upload's lock keeps the session listed in this
// process and lets this process delete it, while other programs see it as busy.
TEST_F(SpoolTest, WriterAndUploadHoldTheWavLock) {
  auto spool = create_spool_session(spool_dir, "t", "p", 16000, 2);
  append_spool_samples(spool, std::vector<std::int16_t>(1000, 1));
  const std::string id = spool.meta().session_id;
  // The temporary lock object lives only for this statement, so a successful attempt would not
  // block the steps that follow.
  EXPECT_FALSE(test::ForeignFileLock(spool.path()).locked());
  // The writer's lock also turns away a second attempt from within the same process.
  EXPECT_EQ(SpoolWavLock::try_lock(spool.path()).state(), SpoolWavLock::State::Busy);
  EXPECT_EQ(delete_unlocked_spool_files(spool_dir, id), SpoolDelete::InUse);
  audio_engine::finish_spool(std::move(spool));
  EXPECT_TRUE(test::ForeignFileLock(spool_wav_path(spool_dir, id)).locked());

  SpoolWavLock upload = try_lock_spool_for_upload(spool_dir, id);
  ASSERT_TRUE(upload.held());
  EXPECT_TRUE(spool_upload_lock_held_here(spool_dir, id));
  EXPECT_FALSE(test::ForeignFileLock(spool_wav_path(spool_dir, id)).locked());
  // Unlike a writer's lock, the upload lock held by this process does not hide the session from
  // its own scan.
  const auto listed = recover_spool_sessions(spool_dir);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].session_id, id);
  EXPECT_EQ(delete_unlocked_spool_files(spool_dir, id), SpoolDelete::Deleted);
  EXPECT_FALSE(std::filesystem::exists(spool_meta_path(spool_dir, id)));
  upload.release();
  EXPECT_FALSE(spool_upload_lock_held_here(spool_dir, id));
  // The WAV was deleted while the upload lock was held, so a new attempt finds no file and reports
  // Missing, which callers can tell apart from Busy.
  EXPECT_EQ(SpoolWavLock::try_lock(spool_wav_path(spool_dir, id)).state(), SpoolWavLock::State::Missing);
}

TEST_F(SpoolTest, RecoverySummarisesLongErrors) {
  const std::string id = "mtg_0000000000dd";
  OrderedJson j = meta_json(id, "pending_upload", "t");
  j["lastError"] = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  put_meta(spool_dir, id + ".meta.json", dump_pretty(j));
  put_wav(spool_dir, id, 8);
  const auto list = recover_spool_sessions(spool_dir);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].last_error, "Cloud server error (HTTP 502)");
  const auto stored = spool_meta_from_json(parse_json_strict(read_file(spool_meta_path(spool_dir, id))));
  // The shortened text is saved as well as returned, so the long page does not come back with the
  // next scan.
  EXPECT_EQ(stored.last_error, "Cloud server error (HTTP 502)");
}

TEST_F(SpoolTest, MarkUploadedAndDelete) {
  auto spool = create_spool_session(spool_dir, "t", "p", 16000, 2);
  const std::string id = spool.meta().session_id;
  audio_engine::finish_spool(std::move(spool));
  mark_spool_uploaded(spool_dir, id, "");
  EXPECT_FALSE(std::filesystem::exists(spool_wav_path(spool_dir, id)));
  const std::string text = read_file(spool_meta_path(spool_dir, id));
  const auto meta = spool_meta_from_json(parse_json_strict(text));
  EXPECT_EQ(meta.status, SpoolStatus::Uploaded);
  EXPECT_EQ(meta.remote_transcript_id, std::nullopt);
  // An unknown transcript id is written as an explicit null, unlike the added members such as
  // account, which are left out of the file.
  EXPECT_NE(text.find("\"remoteTranscriptId\": null"), std::string::npos);

  // An unreadable metadata file still loses its audio.
  const std::string broken = "mtg_0000000000ee";
  put_meta(spool_dir, broken + ".meta.json", "not json");
  put_wav(spool_dir, broken, 8);
  mark_spool_uploaded(spool_dir, broken, "tr_1");
  EXPECT_FALSE(std::filesystem::exists(spool_wav_path(spool_dir, broken)));
  // A record that cannot be parsed has no status to change, so its text is left alone while the
  // audio is still removed.
  EXPECT_EQ(read_file(spool_meta_path(spool_dir, broken)), "not json");

  delete_spool_files(spool_dir, broken);
  EXPECT_FALSE(std::filesystem::exists(spool_meta_path(spool_dir, broken)));
  // Ids that are not ours touch nothing.
  atomic_write_file(tmp.path() / "victim.meta.json", "v", "keep");
  // The id climbs out of the spool directory towards the planted file, which would be lost if ids
  // were joined to the path unchecked. Deletion ignores such an id, while marking it uploaded
  // throws.
  delete_spool_files(spool_dir, "../victim");
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "victim.meta.json"));
  EXPECT_THROW(mark_spool_uploaded(spool_dir, "../victim", "x"), Error);
}

TEST(SpoolMeta, FileFormInDeclaredOrderAndOptionalMembers) {
  const std::string text = R"({"sessionId":"mtg_000000000001","title":"a","providerName":"b","createdAt":"c",
    "updatedAt":"d","sampleRateHz":16000,"channels":2,"status":"recording","retryCount":0,"extra":1})";
  const SpoolSessionMeta m = spool_meta_from_json(parse_json_strict(text));
  EXPECT_EQ(m.live_notes, "");
  EXPECT_EQ(m.last_error, std::nullopt);
  // Compares exact text, which fixes the member order and the two-space indent. Members missing
  // from the input are filled in, while the unknown "extra" is dropped, so reading and rewriting a
  // record does not preserve members this code does not know.
  EXPECT_EQ(dump_pretty(spool_meta_to_file_json(m)),
            "{\n  \"sessionId\": \"mtg_000000000001\",\n  \"title\": \"a\",\n  \"providerName\": \"b\",\n"
            "  \"createdAt\": \"c\",\n  \"updatedAt\": \"d\",\n  \"sampleRateHz\": 16000,\n  \"channels\": 2,\n"
            "  \"status\": \"recording\",\n  \"retryCount\": 0,\n  \"lastError\": null,\n"
            "  \"remoteTranscriptId\": null,\n  \"liveNotes\": \"\"\n}");
}

// The recording's account is an added member: written last and only when known (the file of a recording
// made signed out is as before, and readers that skip unknown members read either), never in the
// snapshot form the pages get.
TEST(SpoolMeta, TheAccountIsAnAddedMemberKeptOutOfTheSnapshot) {
  // Left without its closing brace so that each check can append its own members before closing
  // the object.
  const std::string base = R"({"sessionId":"mtg_000000000001","title":"a","providerName":"b","createdAt":"c",
    "updatedAt":"d","sampleRateHz":16000,"channels":2,"status":"pending_upload","retryCount":1)";
  const SpoolSessionMeta m = spool_meta_from_json(parse_json_strict(base + R"(,"account":"a@example.com"})"));
  EXPECT_EQ(m.account, "a@example.com");
  const OrderedJson file = spool_meta_to_file_json(m);
  EXPECT_EQ(file.back(), "a@example.com");
  EXPECT_EQ(std::prev(file.end()).key(), "account");
  EXPECT_EQ(spool_meta_from_json(parse_json_strict(file.dump())), m);
  EXPECT_FALSE(spool_meta_to_json(m).contains("account"));

  EXPECT_EQ(spool_meta_from_json(parse_json_strict(base + "}")).account, std::nullopt);
  EXPECT_EQ(spool_meta_from_json(parse_json_strict(base + R"(,"account":null})")).account, std::nullopt);
  // A missing member and a null both mean that the account is unknown, but a value of the wrong
  // type makes the whole record invalid.
  EXPECT_THROW(spool_meta_from_json(parse_json_strict(base + R"(,"account":5})")), JsonFormatError);
}

// The recording's workspace and what its cloud meeting is owed are added members too, each on its own or
// with the others: written after the older members, only when known, read back as written, left out of
// the snapshot; a record without them (an older one) reads as none.
TEST(SpoolMeta, TheWorkspaceAndWhatIsOwedAreOptionalAddedMembers) {
  const std::string base = R"({"sessionId":"mtg_000000000001","title":"a","providerName":"b","createdAt":"c",
    "updatedAt":"d","sampleRateHz":16000,"channels":2,"status":"uploaded","retryCount":0)";
  struct Case {
    const char* added;                   // the members after the older ones, as the file has them
    std::vector<std::string> keys;       // in their file order
    std::optional<std::string> org_id;
    SpoolOwed owed;
  };
  const Case cases[] = {
      {"", {}, std::nullopt, {}},
      {R"(,"orgId":"org_1")", {"orgId"}, "org_1", {}},
      {R"(,"owedNotes":"n")", {"owedNotes"}, std::nullopt, {std::nullopt, "n"}},
      {R"(,"account":"a@example.com","orgId":"personal","owedTitle":"t","owedNotes":"n")",
       {"account", "orgId", "owedTitle", "owedNotes"}, "personal", {"t", "n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.added);
    const SpoolSessionMeta m = spool_meta_from_json(parse_json_strict(base + c.added + "}"));
    EXPECT_EQ(m.org_id, c.org_id);
    EXPECT_EQ(m.owed, c.owed);
    const OrderedJson file = spool_meta_to_file_json(m);
    std::vector<std::string> after_the_older;  // the older members are the twelve that come first
    // Steps over the twelve older members, which are written even when they hold null; with fewer
    // in the file this would run past the end. The last row has sixteen members, so four keys
    // remain to be compared, in file order.
    for (auto it = std::next(file.begin(), 12); it != file.end(); ++it) after_the_older.push_back(it.key());
    EXPECT_EQ(after_the_older, c.keys);
    EXPECT_EQ(spool_meta_from_json(parse_json_strict(file.dump())), m);
    const Json snapshot = spool_meta_to_json(m);
    // The loop goes over the keys of the current row, so the row without added members checks
    // nothing here.
    for (const std::string& key : c.keys) EXPECT_FALSE(snapshot.contains(key)) << key;
  }
  EXPECT_THROW(spool_meta_from_json(parse_json_strict(base + R"(,"orgId":5})")), JsonFormatError);
}

}  // namespace
}  // namespace tovren::audio_engine
