// A BI window reply like a portal's, for the benchmarks: a header row, then rows of mixed cells (integers,
// decimals, Cyrillic texts with escapes and markup, nulls, booleans, dates as texts), and a clock of this
// thread's CPU time, so that other load on a shared machine does not count.
#pragma once

#include <cstdio>
#include <ctime>
#include <random>
#include <string>

namespace btx::bench {

inline const char* const words[] = {"Сделка",   "клиент",   "ООО «Ромашка»", "Москва",
                                    "оплата",   "счёт",     "Иванов",        "deal",
                                    "Bitrix24", "поставка", "договор №15",   "Санкт-Петербург"};

inline void append_words(std::string& reply, std::mt19937& random, int fewest, int most) {
  const int count = fewest + static_cast<int>(random() % (most - fewest + 1));
  for (int w = 0; w < count; ++w) {
    if (w) reply += ' ';
    reply += words[random() % std::size(words)];
  }
}

inline std::string make_reply(int rows, int columns) {
  std::mt19937 random(42);
  std::string reply = "[[";
  for (int c = 0; c < columns; ++c) reply += (c ? ",\"COLUMN_" : "\"COLUMN_") + std::to_string(c) + "\"";
  reply += "]";
  for (int r = 0; r < rows; ++r) {
    reply += ",[";
    for (int c = 0; c < columns; ++c) {
      if (c) reply += ',';
      switch (c % 9) {
        case 0:  // identifier
          reply += std::to_string(100000 + r * 7 + c);
          break;
        case 1:  // amount
          reply += std::to_string(random() % 100000) + "." + std::to_string(1 + random() % 99);
          break;
        case 2:  // title, sometimes with escapes and markup
          reply += '"';
          append_words(reply, random, 2, 10);
          if (random() % 8 == 0) reply += "\\n\\\"цитата\\\" <b>&</b>";
          reply += '"';
          break;
        case 3:  // comment or nothing
          if (random() % 3 == 0) {
            reply += "null";
          } else {
            reply += '"';
            append_words(reply, random, 3, 10);
            reply += '"';
          }
          break;
        case 4:
          reply += random() % 2 ? "true" : "false";
          break;
        case 5: {  // date
          char date[32];
          std::snprintf(date, sizeof date, "\"2024-%02d-%02d %02d:%02d:%02d\"", 1 + r % 12, 1 + r % 28,
                        r % 24, c, r % 60);
          reply += date;
          break;
        }
        case 6:  // identifier as text
          reply += "\"" + std::to_string(random() % 1000) + "\"";
          break;
        case 7:  // stage
          reply += "\"C" + std::to_string(random() % 10) + ":WON\"";
          break;
        default:
          reply += std::to_string(-static_cast<int>(random() % 5000)) + ".5";
          break;
      }
    }
    reply += ']';
  }
  reply += ']';
  return reply;
}

// CPU time of this thread: other load on a shared machine does not count.
inline double thread_seconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

template <class Run>
double seconds(Run&& run) {
  const double start = thread_seconds();
  run();
  return thread_seconds() - start;
}

}  // namespace btx::bench
