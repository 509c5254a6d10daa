// Listing, describing and opening bases and series.
#include <array>
#include <variant>

#include "history/korvid_connector/codes.h"
#include "history/korvid_connector/connection.h"
#include "history/korvid_connector/records.h"

namespace velmora::korvid_connector {

namespace {

// One field of a record on the wire: how it is read, and where it goes. The wire order
// is the table order, which is not the record's order.
template <class T>
struct Field {
    struct Text {
        std::string& (*at)(T&);
    };
    struct Int64 {
        int64_t& (*at)(T&);
    };
    struct Byte {
        uint8_t& (*at)(T&);
    };
    struct ByteToInt {  // a one-byte field kept in a wider integer
        int64_t& (*at)(T&);
    };
    struct Bool {
        bool& (*at)(T&);
    };
    std::variant<Text, Int64, Byte, ByteToInt, Bool> rule;
};

template <class T>
using F = Field<T>;

const std::array<Field<BaseT>, 12> kBaseWire{{
    {F<BaseT>::Text{[](BaseT& b) -> std::string& { return b.Name; }}},
    {F<BaseT>::Text{[](BaseT& b) -> std::string& { return b.Path; }}},
    {F<BaseT>::Text{[](BaseT& b) -> std::string& { return b.Comment; }}},
    {F<BaseT>::Int64{[](BaseT& b) -> int64_t& { return b.Status; }}},
    {F<BaseT>::Byte{[](BaseT& b) -> uint8_t& { return b.Looping.Type; }}},
    {F<BaseT>::Text{[](BaseT& b) -> std::string& { return b.Looping.Lt; }}},
    {F<BaseT>::Text{[](BaseT& b) -> std::string& { return b.DbSize; }}},
    {F<BaseT>::Text{[](BaseT& b) -> std::string& { return b.FsType; }}},
    {F<BaseT>::Bool{[](BaseT& b) -> bool& { return b.AutoAddSeries; }}},
    {F<BaseT>::Bool{[](BaseT& b) -> bool& { return b.AutoSave; }}},
    {F<BaseT>::Text{[](BaseT& b) -> std::string& { return b.AutoSaveDuration; }}},
    {F<BaseT>::Text{[](BaseT& b) -> std::string& { return b.AutoSaveInterval; }}},
}};

const std::array<Field<SeriesT>, 8> kSeriesWire{{
    {F<SeriesT>::Int64{[](SeriesT& s) -> int64_t& { return s.Id; }}},
    {F<SeriesT>::Text{[](SeriesT& s) -> std::string& { return s.Name; }}},
    {F<SeriesT>::Byte{[](SeriesT& s) -> uint8_t& { return s.Class; }}},
    {F<SeriesT>::Int64{[](SeriesT& s) -> int64_t& { return s.Type; }}},
    {F<SeriesT>::ByteToInt{[](SeriesT& s) -> int64_t& { return s.ViewTimeMod; }}},
    {F<SeriesT>::Text{[](SeriesT& s) -> std::string& { return s.Comment; }}},
    {F<SeriesT>::Byte{[](SeriesT& s) -> uint8_t& { return s.Looping.Type; }}},
    {F<SeriesT>::Text{[](SeriesT& s) -> std::string& { return s.Looping.Lt; }}},
}};

template <class... Ts>
struct Overload : Ts... {
    using Ts::operator()...;
};

// The fewest bytes a whole record takes: an empty text is its 4-byte length.
template <class T, size_t N>
constexpr size_t MinWireSize(const std::array<Field<T>, N>& table) {
    size_t n = 0;
    for (const auto& f : table)
        n += std::visit(Overload{[](const typename Field<T>::Text&) { return size_t{4}; },
                                 [](const typename Field<T>::Int64&) { return size_t{8}; },
                                 [](const auto&) { return size_t{1}; }},
                        f.rule);
    return n;
}

// Reads one record leniently: a missing field keeps its zero value and the next field
// is read at the same place, as the reader leaves it.
template <class T, size_t N>
T DecodeOne(flow_buf::FlowBufT& r, const std::array<Field<T>, N>& table) {
    T rec;
    for (const auto& f : table) {
        std::visit(Overload{
                       [&](const typename Field<T>::Text& x) { x.at(rec) = r.GetString().value_or(std::string()); },
                       [&](const typename Field<T>::Int64& x) { x.at(rec) = r.GetInt64().value_or(0); },
                       [&](const typename Field<T>::Byte& x) { x.at(rec) = r.GetByte(); },
                       [&](const typename Field<T>::ByteToInt& x) { x.at(rec) = r.GetByte(); },
                       [&](const typename Field<T>::Bool& x) { x.at(rec) = r.GetBool(); },
                   },
                   f.rule);
    }
    return rec;
}

template <class T, size_t N>
std::vector<T> DecodeList(std::vector<uint8_t> body, const std::array<Field<T>, N>& table) {
    flow_buf::FlowBufT r = flow_buf::NewReader(std::move(body));
    int64_t count = r.GetInt64().value_or(0);
    std::vector<T> out;
    if (count <= 0) return out;
    size_t left = r.Len() - r.Offset();
    const size_t minSize = MinWireSize(table);
    // Even at their shortest, the bytes left hold no more records than this (the last
    // perhaps cut short).
    size_t canHold = (left + minSize - 1) / minSize;
    if (static_cast<uint64_t>(count) > canHold) {
        // A false count: the records really sent, and nothing made up for the rest.
        out.reserve(canHold);
        while (r.Offset() < r.Len()) {
            size_t before = r.Offset();
            out.push_back(DecodeOne(r, table));
            if (r.Offset() == before) break;
        }
        return out;
    }
    out.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) out.push_back(DecodeOne(r, table));
    return out;
}

}  // namespace

BaseT DecodeBase(std::vector<uint8_t> body) {
    flow_buf::FlowBufT r = flow_buf::NewReader(std::move(body));
    return DecodeOne(r, kBaseWire);
}

SeriesT DecodeSeries(std::vector<uint8_t> body) {
    flow_buf::FlowBufT r = flow_buf::NewReader(std::move(body));
    return DecodeOne(r, kSeriesWire);
}

std::vector<BaseT> DecodeBaseList(std::vector<uint8_t> body) { return DecodeList(std::move(body), kBaseWire); }

std::vector<SeriesT> DecodeSeriesList(std::vector<uint8_t> body) { return DecodeList(std::move(body), kSeriesWire); }

namespace {

// The payload size of a text field.
int64_t TextSize(const std::string& s) { return 4 + static_cast<int64_t>(s.size()); }

}  // namespace

std::expected<std::vector<BaseT>, Error> ConnectionT::GetBaseList() {
    flow_buf::FlowBufT req = flow_buf::NewFlow(BaseGetList, 0);
    auto body = Command(req, AnswerTest::CodeOne, true);
    if (!body) return std::unexpected(body.error());
    return DecodeBaseList(std::move(*body));
}

std::expected<BaseT, Error> ConnectionT::GetBase(const std::string& name) {
    flow_buf::FlowBufT req = flow_buf::NewFlow(BaseGetInfo, TextSize(name));
    req.AddString(name);
    auto body = Command(req, AnswerTest::CodeOne, true);
    if (!body) return std::unexpected(body.error());
    return DecodeBase(std::move(*body));
}

std::expected<std::vector<SeriesT>, Error> ConnectionT::GetAllSeries(const std::string& baseName) {
    flow_buf::FlowBufT req = flow_buf::NewFlow(SeriesGetAll, TextSize(baseName));
    req.AddString(baseName);
    auto body = Command(req, AnswerTest::CodeOne, true);
    if (!body) return std::unexpected(body.error());
    return DecodeSeriesList(std::move(*body));
}

std::expected<SeriesT, Error> ConnectionT::GetSeries(const std::string& baseName, const std::string& name) {
    flow_buf::FlowBufT req = flow_buf::NewFlow(SeriesGetInfo, TextSize(baseName) + TextSize(name));
    req.AddString(baseName);
    req.AddString(name);
    auto body = Command(req, AnswerTest::CodeOne, true);
    if (!body) return std::unexpected(body.error());
    return DecodeSeries(std::move(*body));
}

}  // namespace velmora::korvid_connector
