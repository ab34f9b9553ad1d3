// --html: the history as one page, its charts inline SVG. No script, and no
// font, style or picture from elsewhere: the file alone shows it, on a
// phone's width and printed too.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "history_html.h"
#include "report.h"

namespace info {

namespace {

// Builds the whole battery report as one HTML string, with its style sheet and SVG charts inside
// it. render_history_html writes the head and the system section, then has battery_section add the
// cards, tables and four charts of each battery. A chart function sets the ranges of a local
// Chart, appends marks to its body through x() and y(), and calls render() last to put grid, axes
// and labels around them. The ranges must be final before the first mark, since x() and y() turn
// values into coordinates at once. Functions share no changing state: they return strings or fill
// what their caller passes in.
constexpr std::int64_t kDay = 86400;

// The class names here are the ones the functions below write, so a rename has to be made in both.
// Chart text is sized in SVG units and shrinks with the drawing: at a width of 360 pixels the
// 720-unit chart is halved, and 12px text would show as 6. That is why the narrow rules raise it
// to 23px and hide every second day label.
const char kStyle[] = R"(
:root { --ink: #1c2430; --muted: #5d6778; --rule: #dfe3ea; --paper: #ffffff; --back: #f3f5f9;
        --blue: #2563eb; --green: #15803d; --amber: #f59e0b; --power: #fef3c7; --red: #b91c1c; }
* { box-sizing: border-box; }
body { margin: 0; background: var(--back); color: var(--ink);
       font: 15px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
       -webkit-print-color-adjust: exact; print-color-adjust: exact; }
main { max-width: 980px; margin: 0 auto; padding: 28px 24px 48px; }
header h1 { margin: 0 0 4px; font-size: 1.9em; letter-spacing: -0.01em; }
header p { margin: 0; color: var(--muted); }
section.battery { background: var(--paper); border: 1px solid var(--rule); border-radius: 14px;
                  padding: 22px 26px; margin: 24px 0; }
h2 { margin: 0 0 2px; font-size: 1.4em; }
h2 + p { margin: 0 0 14px; color: var(--muted); }
h3 { margin: 26px 0 6px; font-size: 1.08em; }
h3 small { font-weight: normal; color: var(--muted); }
.cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(150px, 1fr)); gap: 10px; margin: 14px 0; }
.card { border: 1px solid var(--rule); border-radius: 10px; padding: 10px 14px; }
.card span { display: block; color: var(--muted); font-size: 0.85em; }
.card b { display: block; font-size: 1.45em; font-weight: 600; font-variant-numeric: tabular-nums; }
.card.good b { color: var(--green); } .card.fair b { color: var(--amber); } .card.poor b { color: var(--red); }
dl.identity { display: grid; grid-template-columns: max-content 1fr; gap: 2px 18px; margin: 0; }
dl.identity dt { color: var(--muted); } dl.identity dd { margin: 0; overflow-wrap: anywhere; }
figure { margin: 0; }
figcaption { color: var(--muted); font-size: 0.85em; margin-top: 2px; }
.key { display: inline-block; width: 12px; height: 12px; border-radius: 2px; vertical-align: -1px; margin: 0 4px 0 10px; }
svg.chart { display: block; width: 100%; height: auto; }
svg.chart text { font-size: 12px; fill: var(--muted); }
/* Lines as wide on a phone as on a desktop, whatever the chart's scale. */
svg.chart path, svg.chart line { vector-effect: non-scaling-stroke; }
svg.chart .grid { stroke: var(--rule); stroke-width: 1; }
svg.chart .axis { stroke: #9aa3b2; stroke-width: 1; }
svg.chart .power { fill: var(--power); }
svg.chart .charge { fill: none; stroke: var(--green); stroke-width: 2; stroke-linejoin: round; }
svg.chart .full { fill: none; stroke: var(--blue); stroke-width: 2.5; stroke-linejoin: round; }
svg.chart .dot { fill: var(--blue); }
svg.chart .design { fill: none; stroke: var(--muted); stroke-width: 1.5; stroke-dasharray: 6 4; }
svg.chart .bar { fill: #60a5fa; }
svg.chart .sleep { fill: #c4b5fd; }
svg.chart .reach { fill: var(--red); }
svg.chart .fit { fill: none; stroke: var(--amber); stroke-width: 2; }
svg.chart .limit { fill: none; stroke: var(--red); stroke-width: 1.5; stroke-dasharray: 4 4; }
svg.chart .empty { font-size: 15px; fill: var(--muted); }
.scroll { overflow-x: auto; }
table.figures { max-width: 560px; }
/* A long reason (why the trend is unknown) wraps in its cell, never pushing
   the figures out of the table's width. */
table.figures td { white-space: normal; }
table { border-collapse: collapse; width: 100%; font-variant-numeric: tabular-nums; font-size: 0.92em; }
th, td { padding: 4px 8px; border-bottom: 1px solid var(--rule); text-align: right; white-space: nowrap; }
th:first-child, td:first-child { text-align: left; }
th { color: var(--muted); font-weight: 600; }
table.days th { white-space: normal; vertical-align: bottom; }
section.system dl.identity { margin-top: 8px; }
footer { color: var(--muted); font-size: 0.85em; margin-top: 16px; }
@media (max-width: 640px) {
  body { font-size: 14px; }
  main { padding: 16px 10px 32px; }
  section.battery { padding: 14px 12px; border-radius: 10px; }
  .cards { grid-template-columns: repeat(2, 1fr); }
  svg.chart text { font-size: 23px; }
  /* A value's label whole beside its gridline: "57.25 Wh" fits the margin. */
  svg.chart text.y { font-size: 18px; }
  svg.chart .odd, svg.chart .unit { display: none; }
  table { font-size: 12.5px; }
  th, td { padding: 4px 4px; }
  th, table.figures td, table.events td { white-space: normal; }
  /* The day table keeps every column on a phone: it scrolls, its date held. */
  table.days td:first-child, table.days th:first-child { position: sticky; left: 0; background: var(--paper);
    box-shadow: inset 0 -1px 0 var(--rule); }
}
@media print {
  body { background: #fff; font-size: 11pt; }
  main { max-width: none; padding: 0; }
  section.battery { border: none; padding: 0; margin: 0 0 18pt; break-before: page; }
  section.battery:first-of-type { break-before: auto; }
  figure, .cards, dl.identity, tr { break-inside: avoid; }
  h2, h3 { break-after: avoid; }
  .scroll { overflow: visible; }
}
)";

// Replaces both kinds of quote as well, so the result fits inside an attribute as well as between
// tags. It goes through the input once and never over its own output, but a second call on the
// result would turn &lt; into &amp;lt;, so text must be escaped exactly once. UTF-8 passes through
// whole, since none of the five characters occurs inside a multi-byte sequence.
std::string escape_html(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Fixed notation, never an exponent, which suits both coordinates and labels. snprintf keeps to
// the buffer, so a text over 47 characters is cut short. The decimal mark comes from the C locale
// in force, and SVG needs a point there.
std::string number(double value, int places = 1)
{
    char text[48];
    std::snprintf(text, sizeof(text), "%.*f", places, value);
    return text;
}

// A step of 1, 2, 2.5 or 5 times a power of ten giving about `count` ticks.
double nice_step(double span, int count)
{
    // A range of no width has no logarithm to take; a step of 1 still lets the caller divide by
    // it.
    if (span <= 0) return 1;
    const double rough = span / count;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    // Takes the first candidate not below the rough step, so the tick count stays near the one
    // asked for. A span of 100 with 4 ticks gives rough 25 and power 10, and 2.5 times 10 fits:
    // 25. A span of 3.8 with 5 gives rough 0.76 and power 0.1, where only 10 times 0.1 is enough:
    // 1.
    for (const double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        if (m * power >= rough) return m * power;
    }
    return 10 * power;
}

// A mark on an axis. `at` is in the axis's own unit (seconds, hours, percent, Wh), which render()
// converts; the label is plain text, which render() escapes.
struct Tick {
    double at;
    std::string label;
};

// One chart's frame: the plot area in SVG units and the ranges it shows.
struct Chart {
    static constexpr double kWidth = 720, kHeight = 250;
    // The margins hold the labels: values on the left, days below. What is left for the plot is
    // 720 - 96 - 18 = 606 units across and 250 - 14 - 44 = 192 down.
    static constexpr double kLeft = 96, kRight = 18, kTop = 14, kBottom = 44;
    // The ranges in data units. Each end must differ from its start, since x() and y() divide by
    // the difference.
    double x0 = 0, x1 = 1, y0 = 0, y1 = 1;
    // Finished markup in SVG units, put into the page as it stands, so whoever appends text to it
    // escapes that text first. Later marks cover earlier ones.
    std::string body;

    // Linear and without clamping: x0 lands at 96 and x1 at 702, and a value outside the range
    // lands outside the plot.
    double x(double value) const { return kLeft + (value - x0) / (x1 - x0) * (kWidth - kLeft - kRight); }
    // SVG counts y downwards, hence the subtraction: y0 lands at 206, the bottom, and y1 at 14,
    // the top. In a range of 0 to 100, the value 50 lands at 110.
    double y(double value) const { return kHeight - kBottom - (value - y0) / (y1 - y0) * (kHeight - kTop - kBottom); }

    // The frame, grid and labels; `unit` names the y axis.
    std::string render(const std::string& label, const std::vector<Tick>& x_ticks, const std::vector<Tick>& y_ticks,
                       const std::string& unit, const std::string& x_unit) const
    {
        std::string svg = "<svg class=\"chart\" viewBox=\"0 0 " + number(kWidth, 0) + " " + number(kHeight, 0) +
                          "\" role=\"img\" aria-label=\"" + escape_html(label) + "\">\n";
        // The grid comes first so that the data is painted over it.
        for (const Tick& t : y_ticks) {
            const std::string at = number(y(t.at));
            svg += "<line class=\"grid\" x1=\"" + number(kLeft) + "\" x2=\"" + number(kWidth - kRight) + "\" y1=\"" + at +
                   "\" y2=\"" + at + "\"/><text class=\"y\" x=\"" + number(kLeft - 8) + "\" y=\"" + at +
                   "\" dy=\"0.35em\" text-anchor=\"end\">" + escape_html(t.label) + "</text>\n";
        }
        // Between the grid and the axes: bands and bars hide the gridlines but not the axis lines.
        svg += body;
        const std::string bottom = number(kHeight - kBottom);
        svg += "<line class=\"axis\" x1=\"" + number(kLeft) + "\" x2=\"" + number(kWidth - kRight) + "\" y1=\"" + bottom +
               "\" y2=\"" + bottom + "\"/><line class=\"axis\" x1=\"" + number(kLeft) + "\" x2=\"" + number(kLeft) +
               "\" y1=\"" + number(kTop) + "\" y2=\"" + bottom + "\"/>\n";
        // Counts the ticks so that the second, fourth and so on get the class "odd", whose labels
        // the phone style hides to keep the rest apart. Their tick marks stay.
        int index = 0;
        for (const Tick& t : x_ticks) {
            const std::string at = number(x(t.at));
            svg += "<line class=\"axis\" x1=\"" + at + "\" x2=\"" + at + "\" y1=\"" + bottom + "\" y2=\"" +
                   number(kHeight - kBottom + 5) + "\"/><text" + (index++ % 2 == 1 ? " class=\"odd\"" : "") + " x=\"" + at +
                   "\" y=\"" + number(kHeight - kBottom + 8) + "\" dy=\"1em\" text-anchor=\"middle\">" + escape_html(t.label) +
                   "</text>\n";
        }
        // Turned about its own anchor, which is halfway down the plot: (14 + 250 - 44) / 2 = 110.
        // Both uses of that height must agree, or the text swings away from the axis.
        svg += "<text class=\"unit\" x=\"14\" y=\"" + number((kTop + kHeight - kBottom) / 2) + "\" text-anchor=\"middle\" transform=\"rotate(-90 14 " +
               number((kTop + kHeight - kBottom) / 2) + ")\">" + escape_html(unit) + "</text>\n";
        if (!x_unit.empty()) {
            svg += "<text class=\"unit\" x=\"" + number(kWidth - kRight) + "\" y=\"" + number(kHeight - 4) +
                   "\" text-anchor=\"end\">" +
                   escape_html(x_unit) + "</text>\n";
        }
        return svg + "</svg>\n";
    }

    // Stands in for a chart with no data. It uses no range, so it may be called before any is set,
    // and it keeps the 720-unit width so that its text scales like that of the full charts, at a
    // height of 80.
    std::string empty(const std::string& label, const std::string& why) const
    {
        return "<svg class=\"chart\" viewBox=\"0 0 " + number(kWidth, 0) + " 80\" role=\"img\" aria-label=\"" +
               escape_html(label) + "\"><rect x=\"1\" y=\"1\" width=\"" +
               number(kWidth - 2, 0) + "\" height=\"78\" rx=\"8\" fill=\"none\" class=\"grid\"/><text class=\"empty\" x=\"" +
               number(kWidth / 2, 0) + "\" y=\"45\" text-anchor=\"middle\">" + escape_html(why) + "</text></svg>\n";
    }

    // Joins the points, given in data units, by straight lines in the order they come. With the
    // default ranges, (0, 0) and (1, 1) give "M96.0 206.0 L702.0 14.0". A single point yields only
    // a move, which paints nothing, so a caller that wants it seen must add a second. `css` is
    // written unescaped and has to be a plain class name.
    std::string path(const std::vector<std::pair<double, double>>& points, const char* css) const
    {
        if (points.empty()) return "";
        std::string d;
        for (const auto& [px, py] : points) d += (d.empty() ? "M" : " L") + number(x(px)) + " " + number(y(py));
        return "<path class=\"" + std::string(css) + "\" d=\"" + d + "\"/>\n";
    }
};

// The decimals a step's multiples need to read as what they are: 0.25 needs
// two, 2.5 one, 5 none.
int places_of(double step)
{
    for (int places = 0; places < 4; ++places) {
        // Tries one more decimal each round until the scaled step is whole: 0.025 becomes 0.25,
        // 2.5, then 25, so three places. The tolerance is relative, so that a rounding error in
        // the product does not ask for a further decimal.
        const double scaled = step * std::pow(10.0, places);
        if (std::fabs(scaled - std::round(scaled)) < 1e-6 * scaled) return places;
    }
    return 4;
}

// Ticks at the multiples of a nice step within [y0, y1], each labelled
// with its own value to the step's decimals and `unit`.
std::vector<Tick> value_ticks(double y0, double y1, int count, const std::string& unit)
{
    std::vector<Tick> ticks;
    const double step = nice_step(y1 - y0, count);
    const int places = places_of(step);
    // Each value is a whole multiple of the step, not a running sum, so errors do not add up. The
    // 1e-9 of a step at both ends keeps a tick that rounding puts just outside the range. From
    // 48.3 to 52.1 with a step of 1 the ticks are 49, 50, 51 and 52.
    for (double k = std::ceil(y0 / step - 1e-9); k * step <= y1 + step * 1e-9; ++k) {
        const double v = k * step;
        // With y0 at 0, ceil of a tiny negative number gives -0.0, which would print as "-0"; a
        // value this near zero is printed as plain 0.
        ticks.push_back({v, number(std::fabs(v) < step * 1e-9 ? 0.0 : v, places) + unit});
    }
    return ticks;
}

// Ticks of a duration in hours: under an hour at steps of whole minutes,
// labelled in minutes; above, at steps of whole hours. Each label reads
// the value it stands at. The top of the range moves up to the last tick.
std::vector<Tick> duration_ticks(double& top_hours)
{
    const double minutes = top_hours * 60;
    // Exactly one hour still counts as short and is labelled in minutes.
    const bool short_range = minutes <= 60;
    // Stays at twelve hours if no step in the list divides the range into six parts or fewer.
    double step = 720;
    for (const double m : {5.0, 10.0, 15.0, 20.0, 30.0, 60.0, 120.0, 180.0, 240.0, 360.0, 480.0, 720.0}) {
        // The first step of the right kind that leaves at most six intervals. For 42 minutes, 5
        // would give 8.4, so 10 is taken; for 315 minutes, 60 gives 5.25 and is taken.
        if ((m < 60) == short_range && minutes / m <= 6) {
            step = m;
            break;
        }
    }
    std::vector<Tick> ticks;
    // Rounds the top up to a whole step, and to one step at least, so the range is never empty: 42
    // minutes becomes 50, and 315 becomes 360.
    const double last = std::max(step, std::ceil(minutes / step - 1e-9) * step);
    for (double v = 0; v <= last + 1e-9; v += step) {
        const long whole = std::lround(v);
        ticks.push_back({v / 60, short_range ? std::to_string(whole) + " min" : std::to_string(whole / 60) + " h"});
    }
    // Changes the caller's range, so this has to run before anything is placed with y().
    top_hours = last / 60;
    return ticks;
}

// Ticks at local midnights, every `days` days, labelled with `format`.
std::vector<Tick> day_ticks(std::int64_t from, std::int64_t to, int days, const char* format)
{
    std::vector<Tick> ticks;
    std::tm parts{};
    const auto start = static_cast<std::time_t>(from);
    localtime_r(&start, &parts);
    // Back to the midnight that begins the day of `from`. That may lie before the range, which is
    // why the loop tests the lower end too.
    parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
    // Has mktime work out for itself whether summer time holds on that date. mktime writes its
    // answer back into `parts`, so the loop sets this again after each step; otherwise ticks past
    // a clock change could be an hour off midnight.
    parts.tm_isdst = -1;
    // The bound ends the loop even if mktime fails, since its -1 would never pass a later `to`.
    for (int guard = 0; guard < 4000; ++guard) {
        const auto midnight = static_cast<std::int64_t>(std::mktime(&parts));
        if (midnight > to) break;
        if (midnight >= from) ticks.push_back({static_cast<double>(midnight), local_time(midnight, format)});
        // Steps by calendar days, not by 86400 seconds, so days of 23 or 25 hours keep their ticks
        // at midnight. mktime turns a day past the month's end, such as 32 January, into the right
        // date.
        parts.tm_mday += days;
        parts.tm_isdst = -1;
    }
    return ticks;
}

int day_step(std::int64_t span)
{
    // The extra one counts the day that is only begun. The division below drops the remainder: 30
    // days give 30, 15 and then 4, so weekly ticks are chosen, while 17 days still pass with a
    // step of 2, as 17 / 2 is 8.
    const std::int64_t days = span / kDay + 1;
    for (const int step : {1, 2, 7, 14, 28, 56, 91, 182}) {
        if (days / step <= 8) return step;
    }
    return 365;
}

// Wh from mWh, or the percent as it is.
double shown_amount(const BatteryHistory& b, std::int64_t value)
{
    // The cast comes before the division: in integers, 57250 / 1000 would lose the .25.
    return b.percent_unit ? static_cast<double>(value) : static_cast<double>(value) / 1000;
}

const char* unit_of(const BatteryHistory& b) { return b.percent_unit ? "%" : "Wh"; }

// Draws the bands of external power first and the charge line over them, on a fixed scale of 0 to
// 100 so that the height means the same in every report.
std::string charge_chart(const BatteryHistory& b)
{
    Chart chart;
    const std::string label = "Charge over the last 3 days of the record";
    if (b.charge.empty()) return chart.empty(label, "No charge readings in these 3 days");
    chart.x0 = static_cast<double>(b.recent_from);
    chart.x1 = static_cast<double>(b.recent_to);
    chart.y0 = 0;
    chart.y1 = 100;
    for (const Span& span : b.external_power) {
        const double left = chart.x(static_cast<double>(span.from)), right = chart.x(static_cast<double>(span.to));
        // At least one unit wide, so a short spell on power does not vanish: over three full days,
        // one unit is about seven minutes.
        chart.body += "<rect class=\"power\" x=\"" + number(left) + "\" y=\"" + number(Chart::kTop) + "\" width=\"" +
                      number(std::max(1.0, right - left)) + "\" height=\"" +
                      number(Chart::kHeight - Chart::kTop - Chart::kBottom) + "\"><title>on external power</title></rect>\n";
    }
    // The line breaks where the series did.
    std::vector<std::pair<double, double>> run;
    for (const ChargePoint& p : b.charge) {
        // A point not joined to the one before ends the current path and starts another, as a line
        // across the gap would show charge nobody read. For the first point the flag does not
        // matter, since the run is still empty.
        if (!run.empty() && !p.joined) {
            chart.body += chart.path(run, "charge");
            run.clear();
        }
        run.emplace_back(static_cast<double>(p.time), p.percent);
    }
    // One point alone paints nothing, so it is drawn level for 900 seconds, a quarter of an hour.
    if (run.size() == 1) run.emplace_back(run[0].first + 900, run[0].second);
    chart.body += chart.path(run, "charge");
    const auto ticks = day_ticks(b.recent_from, b.recent_to, 1, "%a %d %b");
    return chart.render(label, ticks, value_ticks(0, 100, 4, " %"), "charge (%)", "local time");
}

// The range of a chart of days: the first day's start to the last's end.
void day_range(Chart& chart, const BatteryHistory& b)
{
    // There must be at least one day, as front() and back() are undefined on an empty vector; the
    // callers return their empty chart before they get here. The second added to the last end
    // makes the range reach the next day's start.
    chart.x0 = static_cast<double>(b.days.front().start);
    chart.x1 = static_cast<double>(b.days.back().end + 1);
}

// Daily values are placed at the middle of their day, between the midnight ticks.
double middle(const HistoryDay& day) { return (static_cast<double>(day.start) + static_cast<double>(day.end)) / 2; }

std::string capacity_chart(const BatteryHistory& b)
{
    Chart chart;
    const std::string label = "Full-charge capacity against design capacity, per day";
    std::vector<std::pair<double, double>> full, design;
    double top = 0;
    for (const HistoryDay& day : b.days) {
        // A day without a reading adds no point, and the line runs straight on between its
        // neighbours.
        if (day.full) full.emplace_back(middle(day), shown_amount(b, *day.full));
        if (day.design) design.emplace_back(middle(day), shown_amount(b, *day.design));
    }
    if (full.empty() && design.empty()) return chart.empty(label, "No capacity readings");
    // The axis spans the readings, the design capacity among them, with a
    // margin: a month of fading a percent shows as a slope, not a flat line
    // under a wide empty band from 0.
    double bottom = std::numeric_limits<double>::max();
    // One series may be empty but not both, so `bottom` always drops from its starting maximum to
    // a real reading.
    for (const auto* points : {&full, &design}) {
        for (const auto& p : *points) {
            top = std::max(top, p.second);
            bottom = std::min(bottom, p.second);
        }
    }
    // 15 % of the spread, but no less than 1 % of the top or 0.05. Readings of 48 and 50 Wh give
    // 0.3 against 0.5, so the axis runs from 47.5 to 50.5. With equal readings the spread is 0,
    // and the minimum alone keeps y1 above y0, which y() divides by.
    const double margin = std::max((top - bottom) * 0.15, std::max(top * 0.01, 0.05));
    day_range(chart, b);
    chart.y0 = std::max(0.0, bottom - margin);
    chart.y1 = top + margin;
    // A line across the whole day, so a single day still shows as one.
    auto widen = [&](std::vector<std::pair<double, double>>& points) {
        if (points.empty()) return;
        points.insert(points.begin(), {chart.x0, points.front().second});
        points.emplace_back(chart.x1, points.back().second);
    };
    // Done before the series are widened: the points added at the edges are not readings and
    // should get no dot, nor count towards the 30.
    if (full.size() <= 30) {
        for (const auto& [px, py] : full) {
            chart.body += "<circle class=\"dot\" cx=\"" + number(chart.x(px)) + "\" cy=\"" + number(chart.y(py)) + "\" r=\"3.5\"/>\n";
        }
    }
    widen(full);
    widen(design);
    // The full-charge line goes last, so it stays visible where it meets the design line.
    chart.body += chart.path(design, "design") + chart.path(full, "full");
    const auto ticks = day_ticks(b.days.front().start, b.days.back().end, day_step(b.days.back().end - b.days.front().start), "%d %b");
    const std::string unit = unit_of(b);
    return chart.render(label, ticks, value_ticks(chart.y0, chart.y1, 5, " " + unit), "capacity (" + unit + ")", "");
}

std::string usage_chart(const BatteryHistory& b)
{
    Chart chart;
    const std::string label = "Time on battery per day, awake and suspended";
    double top = 0;
    for (const HistoryDay& day : b.days) top = std::max(top, static_cast<double>(day.on_battery_s + day.slept_s) / 3600);
    if (top <= 0) return chart.empty(label, "No time on battery in this period");
    // A day holds 25 hours at most (the day summer time ends): more is a
    // record made by hand, drawn to the top.
    top = std::min(top, 25.0);
    day_range(chart, b);
    chart.y0 = 0;
    chart.y1 = top * 1.05;
    // The largest day plus 5 % is rounded up to a whole step here, which moves chart.y1; the bars
    // below need the final value. A longest day of 5 hours gives 5.25, and the axis ends at 6 h.
    const auto y_ticks = duration_ticks(chart.y1);
    for (const HistoryDay& day : b.days) {
        if (day.on_battery_s + day.slept_s <= 0) continue;
        const double left = chart.x(static_cast<double>(day.start)), right = chart.x(static_cast<double>(day.end + 1));
        // The space on each side of a bar: 3 units, or 15 % of the day's width when days are
        // narrow. At 30 days, each about 20 units wide, it is 3; at a year, each about 1.7, it is
        // 0.25.
        const double gap = std::min(3.0, (right - left) * 0.15);
        // The awake time is cut at the top, and the suspended time gets only what remains, so the
        // stack cannot rise above it: 20 and 8 hours under a top of 25 are drawn as 20 and 5. The
        // tooltips still give the uncut times.
        const double awake = std::min(top, static_cast<double>(day.on_battery_s) / 3600);
        const double asleep = std::min(top - awake, static_cast<double>(day.slept_s) / 3600);
        // The suspended time stacked on the awake.
        auto bar = [&](const char* css, double from, double to, const std::string& title) {
            // An SVG rectangle is placed by its upper left corner, so y is that of the larger
            // value and the height is the difference of the two, lower edge minus upper.
            return std::string("<rect class=\"") + css + "\" x=\"" + number(left + gap) + "\" y=\"" + number(chart.y(to)) +
                   "\" width=\"" + number(std::max(1.0, right - left - 2 * gap)) + "\" height=\"" +
                   number(chart.y(from) - chart.y(to)) + "\"><title>" + escape_html(title) + "</title></rect>\n";
        };
        if (awake > 0) {
            chart.body += bar("bar", 0, awake, day.date + ": " + hours_minutes(day.on_battery_s) + " on battery awake, " +
                                                   amount(b, day.drawn) + " drawn");
        }
        if (asleep > 0) {
            chart.body += bar("sleep", awake, awake + asleep, day.date + ": " + hours_minutes(day.slept_s) +
                                                                  " on battery suspended, " + amount(b, day.slept_drawn) + " drawn");
        }
    }
    const auto ticks = day_ticks(b.days.front().start, b.days.back().end, day_step(b.days.back().end - b.days.front().start), "%d %b");
    return chart.render(label, ticks, y_ticks, "on battery", "");
}

std::string trend_chart(const BatteryHistory& b)
{
    Chart chart;
    const std::string label = "Health per day with the fitted trend";
    std::vector<std::pair<double, double>> points;
    // Starting from 80 and 100 keeps the limit line and full health in view whatever the readings
    // are.
    double low = 80, high = 100;
    for (const HistoryDay& day : b.days) {
        const auto health = health_percent(b, day.full, day.design);
        if (!health) continue;
        points.emplace_back(middle(day), *health);
        low = std::min(low, *health);
        high = std::max(high, *health);
    }
    if (points.empty()) return chart.empty(label, "No health readings: the design capacity is unknown");
    day_range(chart, b);
    // The fitted line runs on to the date it predicts, where that is within
    // ten years of the record; further, to the chart's edge.
    const auto eighty = b.reaches_80_percent();
    if (eighty && static_cast<double>(*eighty) > chart.x1) {
        // Half a day is added so that the circle at the predicted date is not cut by the edge.
        // 3652.5 is ten years of 365.25 days.
        chart.x1 = std::min(static_cast<double>(*eighty) + kDay / 2, chart.x1 + 3652.5 * kDay);
    }
    // Rounds outwards to multiples of 5, with some room. Readings between 80 and 100 give 75 to
    // 105; a low of 71.2 gives floor(67.2 / 5) * 5 = 65.
    chart.y0 = std::floor((low - 4) / 5) * 5;
    chart.y1 = std::ceil((high + 2) / 5) * 5;
    chart.body += chart.path({{chart.x0, 80}, {chart.x1, 80}}, "limit");
    chart.body += "<text x=\"" + number(chart.x(chart.x1) - 4) + "\" y=\"" + number(chart.y(80) - 6) +
                  "\" text-anchor=\"end\">80 % of design</text>\n";
    if (b.by_day.fitted) {
        // The slope is per day and chart times are in seconds, hence the division; the intercept
        // belongs to day 0 of the same clock, not to the first day shown.
        auto at = [&](double x) { return b.by_day.slope * (x / kDay) + b.by_day.intercept; };
        // No further than where it leaves the chart below.
        double end = eighty ? std::min(chart.x1, static_cast<double>(*eighty)) : chart.x1;
        // Solves the line for the day it meets y0, then turns days into seconds. With slope -0.01,
        // intercept 275 and y0 75, that is (75 - 275) / -0.01 = day 20000. It is limited to
        // falling lines, which also keeps a slope of 0 out of the division.
        if (b.by_day.slope < 0 && at(end) < chart.y0) end = ((chart.y0 - b.by_day.intercept) / b.by_day.slope) * kDay;
        chart.body += chart.path({{chart.x0, at(chart.x0)}, {end, at(end)}}, "fit");
        if (eighty) {
            chart.body += "<circle class=\"reach\" cx=\"" + number(chart.x(static_cast<double>(*eighty))) + "\" cy=\"" +
                          number(chart.y(80)) + "\" r=\"5\"><title>" +
                          escape_html("reaches 80 % of design on " + local_time(*eighty, "%d %b %Y")) + "</title></circle>\n";
        }
    } else if (b.trend_needs_days > 0) {
        chart.body += "<text x=\"" + number(Chart::kLeft + 8) + "\" y=\"" + number(Chart::kTop + 16) + "\">" +
                      escape_html("No trend yet: " + std::to_string(b.trend_needs_days) + " more days of readings needed") +
                      "</text>\n";
    }
    for (const auto& [px, py] : points) {
        // Past 120 days the dots, 6 units wide, would run into each other (606 / 121 is about 5),
        // so a line through the points takes their place below.
        if (points.size() > 120) break;
        chart.body += "<circle class=\"dot\" cx=\"" + number(chart.x(px)) + "\" cy=\"" + number(chart.y(py)) + "\" r=\"3\"/>\n";
    }
    if (points.size() > 120) chart.body += chart.path(points, "full");
    // x1 is one second past the last day unless the prediction moved it. Going back a second
    // avoids a tick for a day that is not in the chart.
    const auto last = static_cast<std::int64_t>(chart.x1) - 1;
    const auto ticks = day_ticks(b.days.front().start, last, day_step(last - b.days.front().start), "%d %b");
    return chart.render(label, ticks, value_ticks(chart.y0, chart.y1, 4, " %"), "health (% of design)", "");
}

// Escapes the title and value itself, so callers pass plain text; `css` is written as it is.
// Without a grade, the card keeps the normal ink colour.
std::string card(const std::string& title, const std::string& value, const char* css = "")
{
    return std::string("<div class=\"card ") + css + "\"><span>" + escape_html(title) + "</span><b>" + escape_html(value) +
           "</b></div>\n";
}

std::string optional_time(std::optional<std::int64_t> seconds)
{
    return seconds ? hours_minutes(*seconds) + " h" : "unknown";
}

// A day a row, every column on every width: the table scrolls on a phone.
std::string day_table(const BatteryHistory& b)
{
    std::string out = "<div class=\"scroll\"><table class=\"days\">\n<thead><tr><th>Day</th><th>On battery</th>"
                      "<th>Suspended</th><th>On external power</th><th>Energy drawn</th><th>Drawn suspended</th>"
                      "<th>Average rate</th><th>Full charge</th><th>Health</th><th>Cycles</th></tr></thead>\n<tbody>\n";
    // The cells follow the order of the ten headings above, so a new column has to be added at the
    // same place in both.
    for (const HistoryDay& day : b.days) {
        const auto day_rate = day_rate_mw(b, day);
        const std::string rate = day_rate ? thousandths(*day_rate) + " W" : "–";
        out += "<tr><td>" + day.date + "</td><td>" + hours_minutes(day.on_battery_s) + "</td><td>" +
               hours_minutes(day.slept_s) + "</td><td>" + hours_minutes(day.external_s) + "</td><td>" + amount(b, day.drawn) +
               "</td><td>" + amount(b, day.slept_drawn) + "</td><td>" + rate + "</td><td>" + amount(b, day.full) +
               "</td><td>" + decimal(health_percent(b, day.full, day.design), 1, " %") + "</td><td>" +
               (day.cycles ? std::to_string(*day.cycles) : "–") + "</td></tr>\n";
    }
    return out + "</tbody>\n</table></div>\n";
}

// The changes of state of the last 3 days, the latest first.
std::string recent_usage(const BatteryHistory& b)
{
    std::string out = "<h3>Recent usage <small>(changes of state, last 3 days)</small></h3>\n";
    if (b.events.empty()) return out + "<p>No change of state in these days.</p>\n";
    out += "<div class=\"scroll\"><table class=\"events\">\n<thead><tr><th>Time</th><th>State</th><th>Charge left</th>"
           "<th>Percent</th></tr></thead>\n<tbody>\n";
    // Walks the list from its end, which puts the latest change on top.
    for (auto e = b.events.rbegin(); e != b.events.rend(); ++e) {
        out += "<tr><td>" + local_time(e->time, "%d %b %H:%M") + "</td><td>" + event_name(e->kind) + "</td><td>" +
               (b.percent_unit ? std::string("–") : amount(b, e->remaining)) + "</td><td>" + decimal(e->percent, 0, " %") +
               "</td></tr>\n";
    }
    return out + "</tbody>\n</table></div>\n";
}

std::string battery_section(const BatteryHistory& b)
{
    std::string out = "<section class=\"battery\">\n<h2>" + escape_html(title_of(b)) + "</h2>\n<p>" +
                      std::to_string(b.samples) + " samples from " + local_time(b.first, "%d %b %Y %H:%M") + " to " +
                      local_time(b.last, "%d %b %Y %H:%M") + "</p>\n";
    const auto health = b.health();
    // 80 and above is good, 60 up to 80 is fair, anything lower is poor. The upper bound is the
    // same 80 % that the trend chart marks; unknown health gets no colour.
    const char* grade = !health ? "" : *health >= 80 ? "good" : *health >= 60 ? "fair" : "poor";
    out += "<div class=\"cards\">\n" + card("Health", decimal(health, 1, " %"), grade) +
           card("At full charge", optional_time(b.life_s(b.full))) +
           card("At design capacity", optional_time(b.life_s(b.design))) +
           card("Cycle count", b.cycles ? std::to_string(*b.cycles) : "unknown") + "</div>\n";
    // escape_html is applied last, so whatever escape_controls puts into the text is escaped as
    // well. An empty value reads "unknown" instead of leaving a blank cell.
    auto item = [](const char* name, const std::string& value) {
        return std::string("<dt>") + name + "</dt><dd>" + escape_html(value.empty() ? "unknown" : escape_controls(value)) +
               "</dd>\n";
    };
    out += "<h3>Identity</h3>\n<dl class=\"identity\">\n" + item("Manufacturer", b.manufacturer) + item("Model", b.model) +
           item("Serial number", b.serial_number) + item("Chemistry", b.chemistry) +
           item("Design capacity", amount(b, b.design)) + item("Full-charge capacity", amount(b, b.full)) + "</dl>\n";

    // The colours in the captions repeat those of the style sheet by value, so a change there has
    // to be made here too.
    out += "<h3>Charge, last 3 days <small>(" + local_time(b.recent_from, "%d %b %H:%M") + " to " +
           local_time(b.recent_to, "%d %b %H:%M") + ")</small></h3>\n<figure>\n" + charge_chart(b) +
           "<figcaption><span class=\"key\" style=\"background:#15803d\"></span>charge, quarter-hour means"
           "<span class=\"key\" style=\"background:#fef3c7;border:1px solid #f59e0b\"></span>on external power"
           "</figcaption>\n</figure>\n" + recent_usage(b);

    out += "<h3>Capacity history</h3>\n<figure>\n" + capacity_chart(b) +
           "<figcaption><span class=\"key\" style=\"background:#2563eb\"></span>full-charge capacity"
           "<span class=\"key\" style=\"background:#5d6778\"></span>design capacity (dashed)</figcaption>\n</figure>\n";

    out += "<h3>Usage per day</h3>\n<figure>\n" + usage_chart(b) +
           "<figcaption><span class=\"key\" style=\"background:#60a5fa\"></span>on battery, awake"
           "<span class=\"key\" style=\"background:#c4b5fd\"></span>on battery, suspended</figcaption>\n</figure>\n" +
           day_table(b);

    const auto rate = b.average_rate_mw();
    // May hold no date. The last row still formats value_or(0), because arguments are worked out
    // before trend_words is called; the battery goes along with that string.
    const auto eighty = b.reaches_80_percent();
    out += "<h3>Battery life estimates and health trend</h3>\n<div class=\"scroll\"><table class=\"figures\">\n<tbody>\n";
    // Escapes the value but not the name, which must therefore be a literal free of markup.
    auto row = [](const char* name, const std::string& value) {
        return std::string("<tr><td>") + name + "</td><td>" + escape_html(value) + "</td></tr>\n";
    };
    // A rate is absent when it cannot be told, and its row then says "unknown". Otherwise it is
    // rounded to a whole number first, as thousandths takes an integer.
    const auto slept_rate = b.slept_rate_mw();
    out += row("Time on battery in the period, awake", hours_minutes(b.on_battery_s) + " h") +
           row("Energy drawn awake", amount(b, b.drawn)) +
           row("Average discharge rate awake", rate ? thousandths(std::llround(*rate)) + " W" : "unknown") +
           row("Battery life awake, at full charge", optional_time(b.life_s(b.full))) +
           row("Battery life awake, at design capacity", optional_time(b.life_s(b.design))) +
           row("Time on battery suspended", hours_minutes(b.slept_s) + " h") +
           row("Energy drawn suspended", amount(b, b.slept_drawn)) +
           row("Average discharge rate suspended", slept_rate ? thousandths(std::llround(*slept_rate)) + " W" : "unknown") +
           row("Battery life suspended, at full charge", optional_time(b.slept_life_s(b.full))) +
           row("Wear per 100 cycles", decimal(b.wear_per_100_cycles(), 2, " % of design")) +
           row("Wear per month", decimal(b.wear_per_month(), 2, " % of design")) +
           row("Reaches 80 % of design", trend_words(b, local_time(eighty.value_or(0), "%d %b %Y")));
    out += "</tbody>\n</table></div>\n<figure>\n" + trend_chart(b) +
           "<figcaption><span class=\"key\" style=\"background:#2563eb\"></span>health per day"
           "<span class=\"key\" style=\"background:#f59e0b\"></span>fitted trend"
           "<span class=\"key\" style=\"background:#b91c1c\"></span>80 % of design, and the date the trend reaches it"
           "</figcaption>\n</figure>\n";
    return out + "</section>\n";
}

// What the report covers: the whole record, or its last days counted back
// from its last sample (not from the report's day).
std::string period_words(const History& history)
{
    // Zero or a negative count stands for no limit.
    if (history.since_days <= 0) return ", the whole record";
    return ", the last " + std::to_string(history.since_days) + " days of the record, to its last sample (" +
           (history.record_last > 0 ? local_time(history.record_last, "%d %b %Y %H:%M") : std::string("none")) + ")";
}

// The computer and the report: maker, model, firmware, kernel, time. No
// serial number: a report is often shared.
std::string system_section(const History& history)
{
    const SystemInfo& s = history.system;
    auto item = [](const char* name, const std::string& value) {
        return std::string("<dt>") + name + "</dt><dd>" + escape_html(value.empty() ? "unknown" : escape_controls(value)) +
               "</dd>\n";
    };
    // Carries the class "battery" as well, to get the same box. Being the page's first section, it
    // is also the one exempted from the page break when printed, so each battery after it starts
    // on a new sheet.
    return "<section class=\"battery system\">\n<h2>System</h2>\n<dl class=\"identity\">\n" + item("Maker", s.vendor) +
           item("Model", s.model) + item("BIOS version", s.bios_version) + item("BIOS date", s.bios_date) +
           item("Kernel", s.kernel) + item("Report made", local_time(history.generated, "%d %b %Y %H:%M:%S %Z")) +
           "</dl>\n</section>\n";
}

}  // namespace

// Returns the finished page and leaves writing it to the caller. The path goes through
// escape_controls and then escape_html, like the other outside text in the page. The policy allows
// inline style because both the style sheet and the colour keys of the captions depend on it.
std::string render_history_html(const History& history)
{
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                      // Nothing from elsewhere, no script, no form sent and no
                      // base to lead links elsewhere, whatever the page holds.
                      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
                      "form-action 'none'; base-uri 'none'\">\n"
                      "<title>Battery report</title>\n<style>" +
                      std::string(kStyle) + "</style>\n</head>\n<body>\n<main>\n<header>\n<h1>Battery report</h1>\n<p>" +
                      "Made " + local_time(history.generated, "%d %b %Y %H:%M") + " from " + escape_html(escape_controls(history.path)) +
                      period_words(history) + ".</p>\n</header>\n" + system_section(history);
    // A history without batteries still gives a complete page: this sentence takes the place of
    // the sections, and the loop below adds nothing.
    if (history.batteries.empty()) out += "<section class=\"battery\"><p>No battery samples in this period.</p></section>\n";
    for (const BatteryHistory& b : history.batteries) out += battery_section(b);
    // The number of days comes from kTrendDays, so the footer changes along with the constant.
    out += "<footer>Times are local. Usage counts the time a battery spent discharging between samples of one series, "
           "and what its remaining capacity fell by meanwhile; the time the machine slept between two samples (the boot "
           "clock less the monotonic one) is counted apart, as suspended, with what went meanwhile beyond what the "
           "time awake drew at the rate before. Battery life is a capacity over the average rate, awake or suspended. "
           "The health trend needs " + std::to_string(kTrendDays) + " days of readings.</footer>\n"
           "</main>\n</body>\n</html>\n";
    return out;
}

}  // namespace info
