#include "orvo/secrettext/value_forms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "orvo/base/base64.hpp"

namespace orvo {
namespace {

std::vector<std::string> formsOf(std::string_view value) {
  std::vector<std::string> result;
  for (const Bytes& form : ValueForms::exactForms(asBytes(value))) result.push_back(toString(form));
  return result;
}

Bytes randomBytes(std::mt19937& random, std::size_t count) {
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes bytes(count);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(byte(random));
  return bytes;
}

TEST(ValueFormsExactForms, EmptyValueHasNoForms) {
  EXPECT_TRUE(ValueForms::exactForms({}).empty());
}

TEST(ValueFormsExactForms, ShortValueKeepsOnlyTheEightByteEncodings) {
  // Padded Base64 of the value and of the value with a line feed, then hex;
  // upper-case hex appears only when it differs from lower case.
  EXPECT_EQ(formsOf("abcd"), (std::vector<std::string>{"YWJjZA==", "YWJjZAo=", "61626364"}));
  EXPECT_EQ(formsOf("zzzz"),
            (std::vector<std::string>{"enp6eg==", "enp6ego=", "7a7a7a7a", "7A7A7A7A"}));
}

TEST(ValueFormsExactForms, EightLetterValueComesFirstAndOnce) {
  const std::vector<std::string> forms = formsOf("Ab3dEf7h");
  ASSERT_FALSE(forms.empty());
  EXPECT_EQ(forms.front(), "Ab3dEf7h");
  // The percent and JSON forms equal the value and are not repeated.
  EXPECT_EQ(std::count(forms.begin(), forms.end(), "Ab3dEf7h"), 1);
  EXPECT_EQ(forms, (std::vector<std::string>{"Ab3dEf7h", "QWIzZEVmN2g=", "QWIzZEVmN2g",
                                             "QWIzZEVmN2gK", "QWIzZEVmN2", "FiM2RFZjdo",
                                             "BYjNkRWY3a", "4162336445663768"}));
}

TEST(ValueFormsExactForms, ValueOfThreeMBytesHasOneUnpaddedBase64) {
  // Nine bytes encode to twelve characters without padding or "+" and "/":
  // the padded, unpadded, URL-safe and k = 0 forms are one and the same.
  const std::vector<std::string> forms = formsOf("foobarbaz");
  EXPECT_EQ(std::count(forms.begin(), forms.end(), "Zm9vYmFyYmF6"), 1);
  EXPECT_EQ(forms[1], "Zm9vYmFyYmF6");
  EXPECT_EQ(forms[2], "Zm9vYmFyYmF6Cg==");
}

TEST(ValueFormsExactForms, ListsEveryFormOfAMixedValueInOrder) {
  // Holds "/", a double quote, a backslash, a two-byte character and "~".
  // clang-format off
  EXPECT_EQ(formsOf("k/\"y\\\xC3\xA9~?>"),
            (std::vector<std::string>{
                "k/\"y\\\xC3\xA9~?>",
                "ay8ieVzDqX4/Pg==", "ay8ieVzDqX4/Pg", "ay8ieVzDqX4_Pg",
                "ay8ieVzDqX4/Pgo=", "ay8ieVzDqX4/Pgo", "ay8ieVzDqX4_Pgo",
                "ay8ieVzDqX4/P", "ay8ieVzDqX4_P",
                "svInlcw6l+Pz", "svInlcw6l-Pz",
                "rLyJ5XMOpfj8+", "rLyJ5XMOpfj8-",
                "k%2F%22y%5C%C3%A9~%3F%3E",
                "k%2F%22y%5C%C3%A9%7E%3F%3E",
                "k\\/\\\"y\\\\\xC3\xA9~?>",
                "6b2f22795cc3a97e3f3e", "6B2F22795CC3A97E3F3E",
            }));
  // clang-format on
}

TEST(ValueFormsExactForms, InvalidUtf8HasNoTextForms) {
  // clang-format off
  EXPECT_EQ(formsOf("\xFF\xFE\xFD\xFC\xFB\xFA\xF9\xF8"),
            (std::vector<std::string>{
                "\xFF\xFE\xFD\xFC\xFB\xFA\xF9\xF8",
                "//79/Pv6+fg=", "//79/Pv6+fg", "__79_Pv6-fg",
                "//79/Pv6+fgK", "__79_Pv6-fgK",
                "//79/Pv6+f", "__79_Pv6-f",
                "/+/fz7+vn4", "_-_fz7-vn4",
                "//v38+/r5+", "__v38-_r5-",
                "fffefdfcfbfaf9f8", "FFFEFDFCFBFAF9F8",
            }));
  // clang-format on
}

TEST(ValueFormsExactForms, JsonFormEscapesEachSpecialCharacterOnce) {
  // Backslashes are doubled before quotes and "/" gain theirs, so the
  // backslashes written for them are not doubled again; a line feed stays.
  const std::vector<std::string> forms = formsOf("\\\"/\n\\\"/\n");
  EXPECT_NE(std::find(forms.begin(), forms.end(), "\\\\\\\"\\/\n\\\\\\\"\\/\n"), forms.end());
}

TEST(ValueFormsExactForms, FormsAreDistinctAndLongEnoughForEveryLength) {
  std::mt19937 random(7);
  for (std::size_t size = 0; size < 40; ++size) {
    const Bytes value = randomBytes(random, size);
    const std::vector<Bytes> forms = ValueForms::exactForms(value);
    for (std::size_t i = 0; i < forms.size(); ++i) {
      EXPECT_GE(forms[i].size(), ValueForms::minimumLength);
      for (std::size_t j = 0; j < i; ++j) EXPECT_NE(forms[i], forms[j]) << "size " << size;
    }
    if (size >= ValueForms::minimumLength) {
      ASSERT_FALSE(forms.empty());
      EXPECT_EQ(forms.front(), value);
    }
  }
}

// The aligned fragment for k must stand unchanged in the Base64 of every
// blob in which the value starts at an offset 3m + k, whatever surrounds it.
TEST(ValueFormsExactForms, AlignedFragmentsAppearInsideAnyEnclosingBlob) {
  std::mt19937 random(11);
  std::uniform_int_distribution<std::size_t> length(1, 30);
  for (int round = 0; round < 200; ++round) {
    const Bytes value = randomBytes(random, length(random));
    const std::size_t k = static_cast<std::size_t>(round % 3);
    const std::size_t m = static_cast<std::size_t>(round / 3 % 4);
    const std::size_t start = (8 * k + 4) / 6;
    const std::size_t end = 8 * (value.size() + k) / 6;
    if (end <= start) continue;

    const Bytes firstPrefix = randomBytes(random, 3 * m + k);
    const std::string reference = base64::encode([&] {
      Bytes blob(firstPrefix);
      blob.insert(blob.end(), value.begin(), value.end());
      return blob;
    }());
    const std::string fragment = reference.substr(4 * m + start, end - start);
    const std::vector<Bytes> forms = ValueForms::exactForms(value);
    EXPECT_TRUE(fragment.size() < ValueForms::minimumLength ||
                std::find(forms.begin(), forms.end(), toBytes(fragment)) != forms.end());

    for (int variant = 0; variant < 4; ++variant) {
      Bytes blob = randomBytes(random, 3 * m + k);
      blob.insert(blob.end(), value.begin(), value.end());
      const Bytes suffix = randomBytes(random, static_cast<std::size_t>(variant));
      blob.insert(blob.end(), suffix.begin(), suffix.end());
      EXPECT_EQ(base64::encode(blob).substr(4 * m + start, end - start), fragment);
    }
  }
}

TEST(ValueFormsWindows, ShortValuesAreOneWindow) {
  EXPECT_EQ(ValueForms::windows({}), (std::vector<ValueForms::Window>{{0, {}}}));
  const Bytes sixteen = toBytes("0123456789abcdef");
  EXPECT_EQ(ValueForms::windows(sixteen), (std::vector<ValueForms::Window>{{0, sixteen}}));
}

TEST(ValueFormsWindows, LongValuesSlideOneByteAtATime) {
  EXPECT_EQ(ValueForms::windows(toBytes("0123456789abcdefg")),
            (std::vector<ValueForms::Window>{{0, toBytes("0123456789abcdef")},
                                             {1, toBytes("123456789abcdefg")}}));
  std::mt19937 random(3);
  const Bytes value = randomBytes(random, 100);
  const std::vector<ValueForms::Window> windows = ValueForms::windows(value);
  ASSERT_EQ(windows.size(), 85u);
  for (std::size_t p = 0; p < windows.size(); ++p) {
    EXPECT_EQ(windows[p].position, p);
    EXPECT_EQ(windows[p].bytes, Bytes(value.begin() + static_cast<std::ptrdiff_t>(p),
                                      value.begin() + static_cast<std::ptrdiff_t>(p + 16)));
  }
}

TEST(ValueFormsWindows, WindowBytesCompareByLengthAndContent) {
  const Bytes sixteen = toBytes("0123456789abcdef");
  const ValueForms::WindowBytes window(sixteen);
  EXPECT_EQ(window.size(), 16u);
  EXPECT_TRUE(window == sixteen);
  EXPECT_FALSE(window == toBytes("0123456789abcdeX"));
  EXPECT_FALSE(window == toBytes("0123456789abcde"));
  // Longer bytes are cut to a window's size when made into one, but never
  // compare equal to it.
  EXPECT_FALSE(window == toBytes("0123456789abcdefg"));
  EXPECT_TRUE(ValueForms::WindowBytes(toBytes("0123456789abcdefg")) == sixteen);
  const BytesView view = window;
  EXPECT_TRUE(std::equal(view.begin(), view.end(), sixteen.begin(), sixteen.end()));
  EXPECT_TRUE(ValueForms::WindowBytes().empty());
  EXPECT_TRUE(ValueForms::WindowBytes() == Bytes{});
}

}  // namespace
}  // namespace orvo
