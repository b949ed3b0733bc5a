// SPDX-License-Identifier: MIT
// Callers: contacts read from vCard 2.1, 3.0, 4.0 and CSV as phones and address books export
// them, numbers matched across the ways of writing them, and the book's answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tools/monitor/caller_book.h"
#include "tools/monitor/caller_info.h"
#include "tools/monitor/contacts.h"
#include "tools/monitor/json_text.h"
#include "tools/monitor/phone_numbers.h"

namespace {

// Calls the contact readers, the number reader, the locale functions, the caller book and the JSON
// escaping directly, with no server or monitor running. Contacts come from sample files or from
// text in the test, and are compared in order with the list expected. Numbers pass through
// ReadPhoneNumber, whose key is what lets differently written numbers meet in the book. The book
// and the environment variables are shared by the whole process, so the tests that change them
// reset them at their end.
std::vector<Contact> Read(const std::string& name) {
    std::vector<Contact> contacts;
    std::string message;
    EXPECT_EQ(ReadContactsFile(std::string(LINEBOX_CONTACTS_DIR) + "/" + name, &contacts, &message),
              1)
        << message;
    return contacts;
}

// Order counts as well as content. The size is asserted first so that the loop cannot index past
// the end of got; a failure there leaves only this helper, and the calling test goes on.
void ExpectContacts(const std::vector<Contact>& got, const std::vector<Contact>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].name, want[i].name) << "contact " << i;
        EXPECT_EQ(got[i].number, want[i].number) << "contact " << i;
    }
}

}  // namespace

// A contact is one name with one number, so a card with two numbers appears as two entries. The
// numbers keep their blanks, dashes and prefixes; bringing them to one form is left to
// ReadPhoneNumber.
TEST(Contacts, VCard21QuotedPrintableSoftBreaksLatin1AndBareParameters) {
    ExpectContacts(Read("phone-2.1.vcf"), {
                                              {"Björn Åberg", "+46 70 123 45 67"},
                                              {"Björn Åberg", "08-123 456 78"},
                                              {"Karin Lindqvist", "0046 31 123 45 67"},
                                              {"Långt namn som bryts på två rader", "013-80 05 55"},
                                              {"Jörgen", "0701112233"},
                                          });
}

TEST(Contacts, VCard30GroupsEscapesFoldedLinesAndCardsWithoutNameOrNumber) {
    ExpectContacts(Read("book-3.0.vcf"), {
                                             {"Anna Maria Svensson", "+46 71 234 56 78"},
                                             {"Anna Maria Svensson", "070-765 43 21"},
                                             {"Anna Maria Svensson", "+46 8 555 123 45"},
                                             {"Tandläkare Öberg", "031-765 43 21"},
                                         });
}

// The numbers are expected without the tel: scheme, but with the dashes that such an address
// allows.
TEST(Contacts, VCard40TelUrisAndUtf8) {
    ExpectContacts(Read("card-4.0.vcf"), {
                                             {"Jürgen Müller", "+49-30-1234567"},
                                             {"Jürgen Müller", "+49-151-23456789"},
                                             {"李小龍", "+86-139-1234-5678"},
                                         });
}

// The comma in "Berg, Per" and the quotes in Kalle "Kula" Ek are part of the names, so splitting
// each line at its commas would not be enough.
TEST(Contacts, CsvWithHeaderQuotesAndSeveralNumbers) {
    ExpectContacts(Read("contacts.csv"), {
                                             {"Eva Holm", "070-111 22 33"},
                                             {"Berg, Per", "+46 8 765 432 10"},
                                             {"Berg, Per", "0046709876543"},
                                             {"Kalle \"Kula\" Ek", "019-12 34 56"},
                                             {"Zoë", "0812340000"},
                                         });
}

TEST(Contacts, AByteOrderMarkBeforeAVCardIsSkipped) {
    char pattern[] = "/tmp/linebox-contacts-XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    // The mark is a literal of its own because a hex escape takes in every hex digit that follows:
    // written together, the B and E of BEGIN would become part of \xBF.
    std::string text =
        "\xEF\xBB\xBF"
        "BEGIN:VCARD\nVERSION:3.0\nFN:Marked\nTEL:0701234567\nEND:VCARD\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    std::vector<Contact> contacts;
    std::string message;
    // EXPECT, not ASSERT, so that the temporary file is removed even when reading fails.
    EXPECT_EQ(ReadContactsFile(pattern, &contacts, &message), 1) << message;
    unlink(pattern);
    ExpectContacts(contacts, {{"Marked", "0701234567"}});
}

TEST(Contacts, AFileThatCannotBeReadIsToldAndGivesNothing) {
    std::vector<Contact> contacts;
    std::string message;
    EXPECT_EQ(ReadContactsFile("/nonexistent/contacts.vcf", &contacts, &message), 0);
    EXPECT_NE(message.find("/nonexistent/contacts.vcf"), std::string::npos) << message;
    // A directory can be opened on Linux although reading it fails, so an error after a successful
    // open must give 0 as well.
    EXPECT_EQ(ReadContactsFile("/", &contacts, &message), 0);
    EXPECT_TRUE(contacts.empty());
}

TEST(Contacts, LinesEndingInCrOnlyAndACardCutShortAreRead) {
    // The blank after a line end marks a folded line: "TEL:0701" and " 234567" join to 0701234567,
    // without the blank. The second card never reaches END:VCARD and gives no contact, though it
    // has a name and a number.
    std::vector<Contact> contacts = ParseVCards(
        "BEGIN:VCARD\rVERSION:3.0\rFN:Cr Only\rTEL:0701\r 234567\rEND:VCARD\r"
        "BEGIN:VCARD\nFN:Cut Short\nTEL:0709999999\n");
    ExpectContacts(contacts, {{"Cr Only", "0701234567"}});
}

TEST(PhoneNumbers, OneNumberInEveryWayOfWritingIt) {
    struct Case {
        const char* text;
        const char* region;
        // The form in which numbers are compared. In region SE, 0701234567 loses its leading 0 and
        // gains +46, and 0046701234567 trades 00 for +, so both become +46701234567. With no
        // region to go by, 0701234567 stays as it is.
        const char* key;
        const char* formatted;
        const char* type;
        // As exact as the home region allows: 030 1234567 read in DE gives Berlin, while the same
        // number read from SE gives Germany. Short codes and numbers of no range in use have
        // neither type nor area.
        const char* area;
    } const cases[] = {
        // The same Swedish number written at home, internationally and with the exit code:
        // one key. Its range is not in use, so each keeps its own writing.
        {"0712345678", "SE", "+46712345678", "0712345678", "", ""},
        {"+46 71 234 56 78", "SE", "+46712345678", "+46 71 234 56 78", "", ""},
        {"0046712345678", "SE", "+46712345678", "0046712345678", "", ""},
        {"0701234567", "SE", "+46701234567", "070-123 45 67", "mobile", "Sweden"},
        {"+46 70 123 45 67", "SE", "+46701234567", "070-123 45 67", "mobile", "Sweden"},
        {"0046701234567", "SE", "+46701234567", "070-123 45 67", "mobile", "Sweden"},
        // A number that could be one, but of no range in use, is not reformatted: the nearest
        // pattern would drop its leading 0.
        {"02188877", "CN", "+862188877", "02188877", "", ""},
        {"0812345678", "SE", "+46812345678", "08-123 456 78", "fixed", "Stockholm"},
        {"08-123 456 78", "SE", "+46812345678", "08-123 456 78", "fixed", "Stockholm"},
        {"020123456", "SE", "+4620123456", "020-12 34 56", "toll-free", "Sweden"},
        // Another country's number: its international form, its country as the area.
        {"+49 30 1234567", "SE", "+49301234567", "+49 30 1234567", "fixed", "Germany"},
        {"0049301234567", "SE", "+49301234567", "+49 30 1234567", "fixed", "Germany"},
        {"030 1234567", "DE", "+49301234567", "030 1234567", "fixed", "Berlin"},
        {"0800 1234567", "DE", "+498001234567", "0800 1234567", "toll-free", "Germany"},
        // Without a home region only numbers with their country code are understood.
        {"+46 70 123 45 67", "", "+46701234567", "+46 70 123 45 67", "mobile", "Sweden"},
        {"0701234567", "", "0701234567", "0701234567", "", ""},
        // Short codes keep their text.
        {"10086", "CN", "+8610086", "10086", "", ""},
        {"112", "SE", "+46112", "112", "", ""},
        // The box's letters for callers without a number, and no number at all.
        {"P", "SE", "P", "withheld", "", ""},
        {"O", "SE", "O", "unavailable", "", ""},
        {"", "SE", "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " in " + c.region);
        // The language is fixed to "en" so that the area names do not depend on the machine's
        // locale.
        CallerInfo info = ReadPhoneNumber(c.text, c.region, "en");
        EXPECT_EQ(info.key, c.key);
        EXPECT_EQ(info.formatted, c.formatted);
        EXPECT_EQ(info.type, c.type);
        EXPECT_EQ(info.area, c.area);
        // Reading a number does not consult the caller book; the name is filled in by
        // LookUpCaller.
        EXPECT_EQ(info.name, "");
    }
}

TEST(PhoneNumbers, RegionAndLanguageFromTheLocale) {
    struct Case {
        // LC_ALL wins over LC_TELEPHONE, and that over LANG; an empty one is passed over. With
        // LC_TELEPHONE de_DE and LANG en_GB the region is DE, but the language is en, as
        // LC_TELEPHONE has no say in it. An unknown region such as QQ gives an empty region, while
        // its language xx is kept.
        const char* all;
        const char* telephone;
        const char* lang;
        const char* region;
        const char* language;
    } const cases[] = {
        {"", "", "sv_SE.UTF-8", "SE", "sv"},
        {"", "de_DE.UTF-8", "en_GB.UTF-8", "DE", "en"},
        {"fr_CH@euro", "de_DE", "en_GB", "CH", "fr"},
        {"", "", "C.UTF-8", "", "en"},
        {"", "", "", "", "en"},
        {"", "", "xx_QQ", "", "xx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.all) + "/" + c.telephone + "/" + c.lang);
        setenv("LC_ALL", c.all, 1);
        setenv("LC_TELEPHONE", c.telephone, 1);
        setenv("LC_MESSAGES", "", 1);
        setenv("LANG", c.lang, 1);
        EXPECT_EQ(RegionFromLocale(), c.region);
        EXPECT_EQ(LanguageFromLocale(), c.language);
    }
    unsetenv("LC_ALL");
    unsetenv("LC_TELEPHONE");
    unsetenv("LC_MESSAGES");
    unsetenv("LANG");
    EXPECT_TRUE(RegionSupported("SE"));
    EXPECT_FALSE(RegionSupported("QQ"));
    EXPECT_FALSE(RegionSupported("se "));
}

TEST(CallerBook, ANameIsFoundUnderEveryFormOfItsNumberAndAStoredNameWins) {
    CallerBookSettings settings;
    settings.region = "SE";
    settings.contacts = {{"Anna", "+46 71 234 56 78"},
                         {"Bertil", "08-123 456 78"},
                         {"Anna again", "0712345678"}};  // the same number: the first name stays
    // Three contacts give 2 entries, because "+46 71 234 56 78" and "0712345678" share the key
    // +46712345678.
    EXPECT_EQ(SetUpCallerBook(settings), 2);
    for (const char* number : {"0712345678", "+46712345678", "0046712345678"}) {
        EXPECT_EQ(LookUpCaller(number).name, "Anna") << number;
    }
    EXPECT_EQ(LookUpCaller("0812345678").name, "Bertil");
    // One digit off finds nobody: a near match does not count.
    EXPECT_EQ(LookUpCaller("0812345679").name, "");
    // The stored name is given under the number's key, in its international form, and is then
    // found from the national writing.
    SetStoredCallerName("+46812345678", "Bertil at work");
    EXPECT_EQ(LookUpCaller("0812345678").name, "Bertil at work");
    // An empty name takes the stored one away, and the contact's name shows again.
    SetStoredCallerName("+46812345678", "");
    EXPECT_EQ(LookUpCaller("0812345678").name, "Bertil");
    // Withheld callers are nobody, whatever the contacts hold.
    settings.contacts = {{"Letter P", "P"}};
    SetUpCallerBook(settings);
    EXPECT_EQ(LookUpCaller("P").name, "");
    EXPECT_EQ(LookUpCaller("P").formatted, "withheld");
    // Empties the shared book, so that later tests start without these contacts.
    SetUpCallerBook(CallerBookSettings{});
}

TEST(CallerBook, JsonMembersCarryUtf8NamesAsEscapedCodePoints) {
    CallerInfo info{"Björn \"B\" <Å> 李 😀", "070-123 45 67", "mobile", "Sweden", "+46701234567"};
    // The text starts with a comma because it continues an object that already has members, and
    // the key is left out of it. 😀 is U+1F600, beyond four hex digits, so it becomes a pair:
    // 0x1F600 - 0x10000 = 0xF600, which splits into d83d and de00.
    EXPECT_EQ(CallerInfoJsonMembers(info),
              ",\"name\":\"Bj\\u00f6rn \\\"B\\\" \\u003c\\u00c5\\u003e \\u674e \\ud83d\\ude00\","
              "\"formatted\":\"070-123 45 67\",\"number_type\":\"mobile\",\"area\":\"Sweden\"");
    // A byte that is no UTF-8 (a cut sequence, Latin-1, an overlong form) is U+FFFD.
    EXPECT_EQ(JsonEscapedText("a\xC3"), "a\\ufffd");
    // Only the bad byte is replaced; the z after it is kept.
    EXPECT_EQ(JsonEscapedText("\xF6z"), "\\ufffdz");
    EXPECT_EQ(JsonEscapedText("\xC0\xAF"), "\\ufffd\\ufffd");
    // These three bytes would encode the surrogate U+D800, which UTF-8 does not allow, so each
    // byte is replaced by itself.
    EXPECT_EQ(JsonEscapedText("\xED\xA0\x80"), "\\ufffd\\ufffd\\ufffd");
    EXPECT_EQ(JsonEscapedText("tab\there\x7F"), "tab\\u0009here\\u007f");
}
