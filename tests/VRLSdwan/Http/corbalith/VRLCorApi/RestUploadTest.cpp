// The log upload: query, multipart body, the file's MD5 against md5sum, and
// the file that cannot be opened.

#include <regex>

#include <sys/stat.h>

#include "RestApiFixture.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "support/TestDataDir.h"
#include "support/TestProcess.h"

namespace vrltest {
namespace {

using nlohmann::json;

constexpr int kConnectMs = 3000;
constexpr int kIoMs = 5000;

// The expected digest comes from a separate program, so the upload's MD5 is not checked against
// the code that made it. md5sum prints the digest, a space and the path, hence the cut at the
// first space. A failed run returns a text that can equal no digest, so the comparison fails and
// shows the output.
std::string md5sumOf(const std::string& path) {
    std::string out;
    if (runCommand({"md5sum", path}, &out) != 0) return "md5sum failed: " + out;
    return out.substr(0, out.find(' '));
}

struct UploadCase {
    const char* name;
    std::string content;
    std::vector<std::string> tags;
    std::string tagQuery;  // the tag part of the query
};

TEST_F(RestApiTest, UploadSendsTheFileWithItsMd5) {
    TestDataDir dir;
    std::string big;
    // Stops at the first whole line that brings the text to 307200 bytes or more. The numbered
    // lines make a lost, repeated or swapped chunk change the MD5.
    for (int i = 0; big.size() < 300 * 1024; ++i) big += "line " + std::to_string(i) + "\n";
    // The length 9 (three control bytes plus "binary") keeps the leading NUL, at which a plain C
    // string would end. In the last case the tag's own '&' must arrive as %26, or it would split
    // the query.
    const std::vector<UploadCase> cases = {
        {"one tag", "hello log\n", {"crash"}, "&tag=crash"},
        {"tags keep their order", std::string("\0\1\2binary", 9), {"b", "a"}, "&tag=b&tag=a"},
        {"no tag, empty file", "", {}, ""},
        {"several chunks", big, {"x y&z"}, "&tag=x%20y%26z"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ASSERT_TRUE(service_->restClear());
        const std::string path = dir.file("app.zip");
        ASSERT_TRUE(writeFile(path, tc.content));
        CompletionProbe probe;
        const int64_t before = vrl::KitClock::wallMs();
        api_->apiUploadFile(account(), path, tc.tags, probe.fn(), kConnectMs, kIoMs);
        ASSERT_TRUE(probe.waitCalls());
        EXPECT_EQ(probe.first().status, 200);
        EXPECT_EQ(probe.first().code, 0);

        const auto req = onlyRequest();
        EXPECT_EQ(req.value("errors", json::array()), json::array()) << req.dump(2);
        EXPECT_TRUE(req.value("signature_ok", false));
        const std::string md5 = md5sumOf(path);
        const auto upload = req.value("upload", json::object());
        EXPECT_EQ(upload.value("md5", ""), md5);
        // The default -1 equals no size, so a missing field fails even for the empty file.
        EXPECT_EQ(upload.value("size", -1), static_cast<int>(tc.content.size()));

        // appId=A&ctimestamp=T&did=T&md5=D[&tag=..]&uid=42
        const std::string query = req.value("query", "");
        std::smatch m;
        // regex_match must consume the whole query, so a missing, extra or reordered parameter
        // fails. Group 4 takes what lies between the MD5 and the uid: nothing without tags,
        // "&tag=b&tag=a" for two.
        ASSERT_TRUE(std::regex_match(query, m, std::regex("appId=A1&ctimestamp=([0-9]+)&did=([0-9]+)&md5=([0-9a-f]{32})(.*)&uid=42")))
            << query;
        EXPECT_EQ(m[1].str(), m[2].str());
        EXPECT_GE(std::stoll(m[1].str()), before);
        EXPECT_EQ(m[3].str(), md5);
        EXPECT_EQ(m[4].str(), tc.tagQuery);

        // Local time of the call, then the file's last path component.
        const std::string name = upload.value("filename", "");
        EXPECT_TRUE(std::regex_match(name, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}:[0-9]{2}:[0-9]{2}app\\.zip")))
            << name;
        const auto headers = req.value("headers", json::object());
        EXPECT_EQ(headers.value("atoken", ""), kToken);
        EXPECT_EQ(headers.value("content-type", "").rfind("multipart/form-data; boundary=", 0), 0u);
    }
}

TEST_F(RestApiTest, UploadOfAnythingButARegularFileAnswers400AtOnce) {
    TestDataDir dir;
    ASSERT_EQ(::mkdir(dir.file("a-directory").c_str(), 0700), 0);
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so an
    // upload that just opened the path would hang.
    ASSERT_EQ(::mkfifo(dir.file("a-fifo").c_str(), 0600), 0);
    for (const char* name : {"missing.zip", "a-directory", "a-fifo"}) {
        SCOPED_TRACE(name);
        CompletionProbe probe;
        api_->apiUploadFile(account(), dir.file(name), {"crash"}, probe.fn(), kConnectMs, kIoMs);
        const auto calls = probe.calls();  // already called, on this thread
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
        EXPECT_EQ(calls[0].status, 400);
        EXPECT_EQ(calls[0].code, 0);
        EXPECT_TRUE(calls[0].header->is_null());
        EXPECT_TRUE(calls[0].response->is_null());
        EXPECT_TRUE(service_->restRequests(1, 200).empty());
    }
}

}  // namespace
}  // namespace vrltest
