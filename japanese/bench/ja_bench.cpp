// Rows per second of qvn-ja.dll against OpenJTalk's plain front end on the
// same realistic text, and the time to open each. Prints a small table.
//   ja-bench [rounds]
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "oracle.h"
#include "reader_api.h"

using namespace qvn::ja::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Mixed prose: kanji and kana, dates, prices, phone numbers, Latin names,
// symbols and punctuation, as a reading application meets them.
const char* const kParagraphs[] = {
    "昨日の午後、私たちは東京駅から新幹線に乗って京都へ向かいました。車内は思ったより空いていて、"
    "窓の外には富士山がはっきりと見えました。到着したのは午後三時十五分ごろで、駅前のホテルに荷物を預けてから、"
    "清水寺まで歩いて行きました。",
    "会議は2024年4月1日（月）の10:30から始まり、参加者は合計で125名でした。予算は約3,500万円で、"
    "前年度と比べて12.5%増えています。詳しい資料はwww.example.jpからダウンロードできます。",
    "ＡＩ技術の進歩によって、音声合成の品質は大きく向上しました。たとえばText-to-Speechのシステムでは、"
    "自然な抑揚やアクセントを再現することが重要です。「本当にすごい！」と驚く人も少なくありません。",
    "お問い合わせは、電話番号０３−１２３４−５６７８、またはメールでsupport@example.comまでご連絡ください。"
    "受付時間は平日の午前九時から午後五時までです。土日祝日はお休みをいただいております。",
    "彼女はゆっくりとページをめくりながら、遠い昔の思い出を語り始めた。あの夏、二人は海辺の小さな町で出会い、"
    "毎日のように浜辺を散歩したのだという。波の音と潮の香りが、今でも忘れられないそうだ。",
    "この製品の価格は税込みで19,800円です。送料は全国一律550円ですが、5,000円以上のご注文で無料になります。"
    "在庫には限りがありますので、お早めにお買い求めください。",
    "第三章では、明治時代の産業の発展について説明します。一八七二年に新橋と横浜の間に鉄道が開通し、"
    "人々の暮らしは大きく変わりました。工場の数は十年で約二倍に増えたと言われています。",
    "えーと、それでは次の議題に移りましょう。来月のイベントについてですが、会場は市民ホールの第2会議室を予定しています。"
    "参加できない方は、今週の金曜日までに山田さんに知らせてください。",
};

// About 3000 characters: the paragraphs four times over, each pass in
// another order so the analyser sees no exact repeat of a sentence pair.
std::string realistic_text() {
  std::string text;
  constexpr std::size_t n = std::size(kParagraphs);
  for (std::size_t pass = 0; pass < 4; ++pass) {
    for (std::size_t i = 0; i < n; ++i) text += kParagraphs[(i * (2 * pass + 1) + pass) % n];
  }
  return text;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::size_t count_lines(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  ReaderApi api;
  std::string why;
  if (!api.load(&why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  const std::string dir = dictionary_folder();
  const std::string text = realistic_text();
  std::size_t characters = 0;
  for (unsigned char c : text) characters += (c & 0xC0) != 0x80;

  char err[256] = "";
  auto t0 = Clock::now();
  void* reader = api.open(dir.c_str(), err, sizeof err);
  const double reader_open = seconds_since(t0);
  if (!reader) {
    std::fprintf(stderr, "open: %s\n", err);
    return 1;
  }
  t0 = Clock::now();
  PlainPipeline plain(dir);
  const double plain_open = seconds_since(t0);
  if (!plain.ok()) {
    std::fprintf(stderr, "the plain pipeline could not open %s\n", dir.c_str());
    return 1;
  }

  // The dictionary is mapped, not read, on open: the first read pays for
  // touching its pages.
  std::string out;
  t0 = Clock::now();
  if (!api.read_text(reader, text, &out)) {
    std::fprintf(stderr, "read: %s\n", out.c_str());
    return 1;
  }
  const double reader_first = seconds_since(t0);
  const std::size_t reader_rows = count_lines(out);
  std::size_t plain_rows = 0;
  t0 = Clock::now();
  plain.read(text, &plain_rows);
  const double plain_first = seconds_since(t0);

  t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) api.read_text(reader, text, &out);
  const double reader_time = seconds_since(t0);
  t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) plain.read(text);
  const double plain_time = seconds_since(t0);

  const double reader_rate = reader_rows * rounds / reader_time;
  const double plain_rate = plain_rows * rounds / plain_time;
  std::printf("text: %zu characters, %zu bytes, %d rounds\n", characters, text.size(), rounds);
  std::printf("%-16s %8s %10s %13s %9s %15s\n", "pipeline", "rows", "ms/read", "rows/second", "open ms",
              "first read ms");
  std::printf("%-16s %8zu %10.3f %13.0f %9.1f %15.1f\n", "qvn-ja", reader_rows, 1000 * reader_time / rounds,
              reader_rate, 1000 * reader_open, 1000 * reader_first);
  std::printf("%-16s %8zu %10.3f %13.0f %9.1f %15.1f\n", "plain OpenJTalk", plain_rows,
              1000 * plain_time / rounds, plain_rate, 1000 * plain_open, 1000 * plain_first);
  std::printf("ratio (qvn-ja / plain, rows per second): %.2f\n", reader_rate / plain_rate);
  api.close(reader);
  return 0;
}
