#include <gtest/gtest.h>

#include "main/admin_files.hpp"

namespace tavik {
namespace {

std::string firewall_outcome(std::string_view text) {
    auto t = parse_firewall_text(text);
    return t ? firewall_file_text(*t) : t.error();
}

TEST(FirewallFile, Lines) {
    struct Case {
        const char* text;
        const char* expected;  // the table written back, or the code
    };
    const Case cases[] = {
        {"", ""},
        {"443 accept\n22 DROP\n443 DROP\n", "22 DROP\n443 DROP\n"},
        {"  22\taccept extra words\n\n", "22 ACCEPT\n"},
        {"+80 DROP", "80 DROP\n"},
        {"22\n", "invalidLine"},
        {"ssh ACCEPT\n", "invalidPort"},
        {"70000 ACCEPT\n", "invalidPort"},
        {"-1 ACCEPT\n", "invalidPort"},
        {"0 REJECT\n", "invalidAction"},  // in the file the action comes before port 0
        {"0 DROP\n", "invalidPort"},
        {"# 22 DROP\n", "invalidPort"},  // no comment syntax
    };
    for (const auto& c : cases) EXPECT_EQ(firewall_outcome(c.text), c.expected) << c.text;
}

TEST(FirewallFile, RequestRules) {
    auto t = firewall_table({{443, "accept"}, {22, "DROP"}, {443, "DROP"}});
    ASSERT_TRUE(t);
    EXPECT_EQ(firewall_file_text(*t), "22 DROP\n443 DROP\n");
    EXPECT_EQ(firewall_table({{0, "REJECT"}}).error(), "invalidPort");
    EXPECT_EQ(firewall_table({{22, " ACCEPT"}}).error(), "invalidAction");
    EXPECT_EQ(firewall_table({{22, "ACCEPT\n23 DROP"}}).error(), "invalidAction");
    EXPECT_EQ(firewall_file_text(firewall_table({}).value()), "");
}

TEST(SshKeys, Checks) {
    struct Case {
        SshKey key;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {{"ssh-ed25519", "AAAAC3Nza+/=", "me@host"}, std::nullopt},
        {{"ssh-rsa", "AAAA", ""}, std::nullopt},
        {{"ssh-dss", "AAAA", "two words"}, std::nullopt},
        {{"ecdsa-sha2-nistp384", "AAAA", ""}, std::nullopt},
        {{"ed25519", "AAAA", ""}, "invalid key type: ed25519"},
        {{"ssh-rsa x", "AAAA", ""}, "invalid key type: ssh-rsa x"},
        {{"ssh-rsa\nssh-rsa", "AAAA", ""}, "invalid key type: ssh-rsa\nssh-rsa"},
        {{"ssh-\x01", "AAAA", ""}, "invalid key type: ssh-\x01"},
        {{"ssh-rsa", "", ""}, "invalid key data: empty"},
        {{"ssh-rsa", "AA AA", ""}, "invalid key data: not base64"},
        {{"ssh-rsa", "AA-A", ""}, "invalid key data: not base64"},
        {{"ssh-rsa", "AAAA", "a\nssh-rsa BBBB evil"}, "comment contains newline"},
        {{"ssh-rsa", "AAAA", "a\r"}, "comment contains newline"},
        {{"ssh-rsa", "AAAA", "a\xC2\x85" "b"}, "comment contains newline"},
        {{"ssh-rsa", "AAAA", "a\xE2\x80\xA8"}, "comment contains newline"},
        {{"ssh-rsa", "AAAA", "\xE2\x80\xA9"}, "comment contains newline"},
        {{"ssh-rsa", "AAAA", std::string("a\0b", 3)}, "comment contains control character"},
        {{"ssh-rsa", "AAAA", "a\tb"}, "comment contains control character"},
        {{"ssh-rsa", "AAAA", "a\vb"}, "comment contains control character"},
        {{"ssh-rsa", "AAAA", "a\fb"}, "comment contains control character"},
        {{"ssh-rsa", "AAAA", "a\x1F"}, "comment contains control character"},
        {{"ssh-rsa", "AAAA", "a\x7F"}, "comment contains control character"},
        {{"ssh-rsa", "AAAA", "\xC2\x80"}, "comment contains control character"},
        {{"ssh-rsa", "AAAA", "\xC2\x9F"}, "comment contains control character"},
        // Beside them, text that stays.
        {{"ssh-rsa", "AAAA", "user@host \xC2\xA0\xC3\xA4\xE2\x80\xA7\xE2\x80\xAA"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(check_ssh_key(c.key), c.error) << c.key.key_type;
}

TEST(SshKeys, FileLines) {
    const std::vector<SshKey> keys{{"ssh-rsa", "AAAA", ""}, {"ssh-ed25519", "BBBB", "my laptop"}};
    const std::string text = ssh_keys_file_text(keys);
    EXPECT_EQ(text, "ssh-rsa AAAA \nssh-ed25519 BBBB my laptop\n");
    auto back = parse_ssh_keys_text("# by hand\n\n" + text + "ssh-rsa  AAAA c\n");
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 3u);
    EXPECT_EQ((*back)[0].comment, "");
    EXPECT_EQ((*back)[1].comment, "my laptop");
    EXPECT_EQ((*back)[2].key_data, "");
    EXPECT_EQ((*back)[2].comment, "AAAA c");
    EXPECT_EQ(parse_ssh_keys_text("ssh-rsa\n").error(), "invalid line: missing key data");
}

TEST(NtpServers, Normalisation) {
    const std::string name253(253, 'a'), name254(254, 'a');
    struct Case {
        std::vector<std::string> servers;
        std::string expected;  // servers joined by "|", or the code
    };
    const Case cases[] = {
        {{}, ""},
        {{" ", ""}, ""},
        {{" a.example ", "", "10.0.0.1", "::1", "fe80::1:2"}, "a.example|10.0.0.1|::1|fe80::1:2"},
        {{"a", "b", "c", "d", "-e"}, "too_many_servers"},
        {{"-a"}, "invalid_server"},
        {{".a"}, "invalid_server"},
        {{"a b"}, "invalid_server"},
        {{"a_b"}, "invalid_server"},
        {{"\xc3\xa9t\xc3\xa9"}, "invalid_server"},
        {{"a\nserver evil"}, "invalid_server"},
        {{name253}, name253},
        {{name254}, "invalid_server"},
    };
    for (const auto& c : cases) {
        auto r = normalize_ntp_servers(c.servers);
        std::string got;
        if (!r) {
            got = r.error();
        } else {
            for (const auto& s : *r) got += (got.empty() ? "" : "|") + s;
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(NtpServers, FileText) {
    EXPECT_EQ(chrony_file_text({"a.example", "::1"}),
              "# Generated by tavik-app - do not edit\npool a.example iburst\npool ::1 iburst\n"
              "driftfile /var/lib/chrony/drift\nmakestep 1.0 3\nrtcsync\n");
    EXPECT_EQ(parse_chrony_text(chrony_file_text({"a.example", "a.example"})),
              (std::vector<std::string>{"a.example", "a.example"}));
    EXPECT_EQ(parse_chrony_text("server\npool\n# Generated\n"), std::vector<std::string>{});
    EXPECT_EQ(parse_chrony_text("server 10.0.0.1 iburst prefer\r\nmaxpoll 4 x\n  pool\tb\n"),
              (std::vector<std::string>{"10.0.0.1", "b"}));
}

}  // namespace
}  // namespace tavik
