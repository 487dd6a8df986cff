// Timing, distributions and the one table that a benchmark run prints.
#ifndef QMHOST_BENCH_BENCH_TABLE_H
#define QMHOST_BENCH_BENCH_TABLE_H

#include <windows.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

namespace bench {

// Raw counter ticks with no fixed epoch: only the difference of two stamps means anything, and
// TicksToUs turns that into microseconds.
inline int64_t Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

inline double TicksToUs(int64_t ticks) {
    // The counter's frequency is fixed while the system runs, so it is queried once, on the first
    // call. At 10 MHz this is 1e6 / 1e7 = 0.1 us per tick.
    static const double usPerTick = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return 1e6 / static_cast<double>(f.QuadPart);
    }();
    return static_cast<double>(ticks) * usPerTick;
}

// Busy-waits: a sleep would round up to the scheduler's tick.
inline void SpinUs(double us) {
    int64_t start = Now();
    while (TicksToUs(Now() - start) < us) YieldProcessor();
}

// With n == 0 the times are placeholders, not measurements; check n before reading them.
struct Distribution {
    size_t n = 0;
    double p50 = 0, p99 = 0, max = 0;  // microseconds
};

// Nearest-rank percentiles.
inline Distribution Summarise(std::vector<double> samples) {
    // The samples came by value, so sorting below leaves the caller's vector in its own order.
    Distribution d;
    d.n = samples.size();
    if (samples.empty()) return d;
    std::sort(samples.begin(), samples.end());
    auto rank = [&samples](double p) {
        // Adding just under 1 before truncating rounds up to a 1-based rank. For 3 samples p50
        // gives 1.5 + 0.999999, so rank 2, index 1. For 100 samples p99 is the 99th value; with
        // fewer than 100 it equals the maximum.
        size_t k = static_cast<size_t>(p * static_cast<double>(samples.size()) + 0.999999);
        return samples[k ? k - 1 : 0];
    };
    d.p50 = rank(0.50);
    d.p99 = rank(0.99);
    d.max = samples.back();
    return d;
}

// clang knows mingw's GNU-style printf only as printf.
#if defined(__clang__)
inline std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
#else
inline std::string Format(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
#endif
inline std::string Format(const char* format, ...) {
    // Longer text is cut to 255 characters, since vsnprintf terminates within the buffer.
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

inline std::string Duration(double us) {
    if (us < 1000) return Format("%.1f us", us);
    return Format("%.2f ms", us / 1000);
}

inline std::string Ratio(double value, double reference) {
    // A reference without samples has zero times, so this also avoids dividing by zero.
    if (reference <= 0) return "-";
    return Format("%.2f", value / reference);
}

// Print initialises its header by position, so the order of these fields must match the order of
// the titles there.
struct Row {
    std::string figure, n, p50, p99, max, vsWake, value, goal, met;
};

// Set the reference before adding times: ratios become text when a row is added and are not
// recomputed later.
class Table {
public:
    void SetReference(const Distribution& wake) { m_wake = wake; }
    const Distribution& Reference() const { return m_wake; }

    // A distribution of times, with its ratios to the platform's wake.
    Row& AddTimes(const std::string& figure, const Distribution& d) {
        Row row;
        row.figure = figure;
        row.n = Format("%u", static_cast<unsigned>(d.n));
        if (d.n) {
            row.p50 = Duration(d.p50);
            row.p99 = Duration(d.p99);
            row.max = Duration(d.max);
            row.vsWake = Ratio(d.p50, m_wake.p50) + " " + Ratio(d.p99, m_wake.p99) + " " + Ratio(d.max, m_wake.max);
        }
        m_rows.push_back(row);
        // The caller fills in goal and met through this reference. Finish with it before adding
        // another row, because growth of the vector can leave it dangling.
        return m_rows.back();
    }

    // A single figure.
    Row& AddValue(const std::string& figure, const std::string& n, const std::string& value) {
        Row row;
        row.figure = figure;
        row.n = n;
        row.value = value;
        m_rows.push_back(row);
        return m_rows.back();
    }

    void AddNote(const std::string& note) { m_notes.push_back(note); }

    void Print(FILE* out) const {
        Row header{"figure", "n", "p50", "p99", "max", "/wake p50 p99 max", "value", "goal", "met"};
        // One width per Row field; a new column means changing this 9, both cells arrays, both
        // loops and the separator test.
        std::vector<size_t> width(9, 0);
        auto widen = [&width](const Row& r) {
            const std::string* cells[] = {&r.figure, &r.n, &r.p50, &r.p99, &r.max, &r.vsWake, &r.value, &r.goal, &r.met};
            for (size_t i = 0; i < 9; ++i) width[i] = std::max(width[i], cells[i]->size());
        };
        widen(header);
        for (const Row& r : m_rows) widen(r);
        auto print = [&](const Row& r) {
            const std::string* cells[] = {&r.figure, &r.n, &r.p50, &r.p99, &r.max, &r.vsWake, &r.value, &r.goal, &r.met};
            std::string line;
            for (size_t i = 0; i < 9; ++i) {
                std::string cell = *cells[i];
                // Numbers right-aligned, words left-aligned.
                bool right = i >= 1 && i <= 4;
                // Cannot wrap below zero, because widen has already seen the header and each row.
                std::string pad(width[i] - cell.size(), ' ');
                line += right ? pad + cell : cell + pad;
                if (i < 8) line += "  ";
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            fprintf(out, "%s\n", line.c_str());
        };
        print(header);
        size_t total = 0;
        for (size_t w : width) total += w + 2;
        // The sum counts a two-space gap after the last column too, which is taken off here.
        fprintf(out, "%s\n", std::string(total - 2, '-').c_str());
        for (const Row& r : m_rows) print(r);
        if (!m_notes.empty()) fprintf(out, "\n");
        for (const std::string& note : m_notes) fprintf(out, "note: %s\n", note.c_str());
        fflush(out);
    }

private:
    Distribution m_wake;
    std::vector<Row> m_rows;
    std::vector<std::string> m_notes;
};

}  // namespace bench

#endif  // QMHOST_BENCH_BENCH_TABLE_H
