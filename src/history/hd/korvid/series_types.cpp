/*
 * Turns the value bytes, quality and times of time-series rows into OPC UA values, and checks and
 * converts written values and times the other way. Both directions look the series type up in one
 * constant table. The functions that decode value bytes all end in a single switch, ReadRowValue,
 * which passes the typed value to a callback, so they differ only in where the variant is built.
 * Writes take two separate steps, RowValueOf for the value and RowTimeOf for the time-stamp. The
 * table is constant and nothing is kept between calls, so no order of calls is needed.
 */
#include "history/hd/korvid/series_types.h"

#include <chrono>
#include <ctime>
#include <string>
#include <utility>
#include <variant>

#include "history/hd/results.h"
#include "types/status_code/status_codes.h"

namespace velmora::hd::korvid {

namespace {

namespace dvm = data_value_encoding_mask;
using W = SeriesWrites;

// Serves both as the table's type number and as the variant index given to std::in_place_index, so
// it has to be a compile-time constant.
constexpr uint8_t kStringType = 12;

// The one table of the series types (see the header for what each column does).
constexpr SeriesType kSeriesTypes[] = {
    {"Boolean", 1, 0, true, W::Integers}, {"Byte", 3, 0, true, W::Integers},   {"Int16", 4, 0, true, W::Integers},
    {"UInt16", 5, 0, true, W::Integers},  {"Int32", 6, 0, true, W::Integers},  {"UInt32", 7, 0, true, W::Integers},
    {"Int64", 8, 0, true, W::Integers},   {"UInt64", 9, 0, true, W::Integers}, {"Float", 10, 0, true, W::Floats},
    {"Double", 11, 0, true, W::Floats},   {"String", kStringType, 1, false, W::Nothing},
};

// Hands the value of the row's bytes to `put` as (std::in_place_index<I>, value) for the
// variant type I, so that the caller builds its Variant where it keeps it.
template <class Put>
Error ReadRowValue(const convert_types::ConvertT& conv, const SeriesType& t, std::span<const uint8_t> value,
                   Put&& put) {
    // Text is handled ahead of the length check because it may have any length, including none.
    // The bytes are copied into a string, so the result does not depend on the row's buffer.
    if (t.TypeId == kStringType) {
        put(std::in_place_index<kStringType>,
            opc::String(std::string(reinterpret_cast<const char*>(value.data()), value.size())));
        return {};
    }
    // The fixed-size span below does not check its length itself; a shorter value would be read
    // past its end.
    if (value.size() != 8) return Error::Text("time-series history: a value of other than 8 bytes");
    const std::span<const uint8_t, 8> b(value.data(), 8);
    // The variant index is a template argument, so each type number needs a case of its own. A
    // type added to the table without a case here ends in the default error.
    switch (t.TypeId) {
        case 1: put(std::in_place_index<1>, conv.ByteSliceToBool(b)); return {};
        case 3: put(std::in_place_index<3>, conv.ByteSliceToUInt8(b)); return {};
        case 4: put(std::in_place_index<4>, conv.ByteSliceToInt16(b)); return {};
        case 5: put(std::in_place_index<5>, conv.ByteSliceToUInt16(b)); return {};
        case 6: put(std::in_place_index<6>, conv.ByteSliceToInt32(b)); return {};
        case 7: put(std::in_place_index<7>, conv.ByteSliceToUInt32(b)); return {};
        case 8: put(std::in_place_index<8>, conv.ByteSliceToInt64(b)); return {};
        case 9: put(std::in_place_index<9>, conv.ByteSliceToUInt64(b)); return {};
        case 10: put(std::in_place_index<10>, conv.ByteSliceToFloat32(b)); return {};
        case 11: put(std::in_place_index<11>, conv.ByteSliceToFloat64(b)); return {};
        default: return Error::Text("time-series history: unknown data type");
    }
}

// The whole count goes in as nanoseconds with zero seconds, so `ns` is not limited to a fraction
// of a second.
opc::DateTime FromNanos(int64_t ns) { return opc::DateTime::FromUnix(0, ns); }

}  // namespace

const SeriesType* SeriesTypeOf(std::string_view seriesType) {
    // Names are compared exactly, case included. The returned pointer is into a constant table
    // that lives as long as the program, so callers may keep it.
    for (const auto& t : kSeriesTypes)
        if (t.Name == seriesType) return &t;
    return nullptr;
}

const SeriesType* SeriesTypeOf(uint32_t dataType) {
    for (const auto& t : kSeriesTypes)
        if (t.TypeId == dataType) return &t;
    return nullptr;
}

uint32_t DataTypeOf(std::string_view seriesType) {
    const SeriesType* t = SeriesTypeOf(seriesType);
    // No row of the table has type number 0, so 0 cannot be mistaken for a type.
    return t ? t->TypeId : 0;
}

Error EmplaceRowValue(std::optional<ua::Variant>& into, const convert_types::ConvertT& conv, const SeriesType& t,
                      std::span<const uint8_t> value) {
    // The callback runs only once the bytes have passed the checks, which is why a failed call
    // never touches `into`.
    return ReadRowValue(conv, t, value, [&](auto index, const auto& v) { into.emplace(index, v); });
}

std::expected<std::shared_ptr<const ua::Variant>, Error> SharedRowValue(const convert_types::ConvertT& conv,
                                                                        const SeriesType& t,
                                                                        std::span<const uint8_t> value) {
    std::shared_ptr<const ua::Variant> out;
    Error e = ReadRowValue(conv, t, value,
                           [&](auto index, const auto& v) { out = std::make_shared<const ua::Variant>(index, v); });
    // `out` is still null on this path, so the error must be returned before it.
    if (e) return std::unexpected(std::move(e));
    return out;
}

std::expected<ua::Variant, Error> NewVariantByDataType(const convert_types::ConvertT& conv, uint32_t dataType,
                                                       std::span<const uint8_t> value) {
    const SeriesType* t = SeriesTypeOf(dataType);
    if (t == nullptr) return std::unexpected(Error::Text("time-series history: unknown data type"));
    std::optional<ua::Variant> v;
    if (Error e = EmplaceRowValue(v, conv, *t, value)) return std::unexpected(std::move(e));
    return std::move(*v);
}

std::expected<ua::Variant, Error> NewVariantByEndpointType(const convert_types::ConvertT& conv,
                                                           std::string_view typeName,
                                                           std::span<const uint8_t> value) {
    const SeriesType* t = SeriesTypeOf(typeName);
    // A String series is turned away here by its History flag; EmplaceRowValue alone would convert
    // it.
    if (t == nullptr || !t->History)
        return std::unexpected(Error::Text("type " + std::string(typeName) + " not implement"));
    std::optional<ua::Variant> v;
    if (Error e = EmplaceRowValue(v, conv, *t, value)) return std::unexpected(std::move(e));
    return std::move(*v);
}

status_code::StatusCode StatusCodeDAToUA(std::span<const uint8_t, 4> q) {
    // The first byte is the most significant: 80 74 00 00 gives 0x80740000. Each byte is widened
    // to unsigned before the shift, as a plain int would overflow for a first byte of 0x80 or
    // more.
    return (uint32_t{q[0]} << 24) | (uint32_t{q[1]} << 16) | (uint32_t{q[2]} << 8) | uint32_t{q[3]};
}

Error FillHistoryValue(ua::DataValue& dv, const convert_types::ConvertT& conv, const SeriesType& t,
                       const korvid_connector::RowT& row, const opc::DateTime& server) {
    // The only step that can fail comes first, before any other field of `dv` is changed. The
    // History flag of `t` is not checked here.
    if (Error e = EmplaceRowValue(dv.Value, conv, t, row.Value)) return e;
    // Assigned rather than added to, so flags left from an earlier use of `dv` do not survive.
    dv.EncodingMask = dvm::Value | dvm::Status | dvm::SourceTimestamp | dvm::ServerTimestamp;
    dv.Status = StatusCodeDAToUA(row.Q);
    dv.SourceTimestamp = FromNanos(row.T);
    dv.SourcePicoseconds = 0;
    dv.ServerTimestamp = server;
    dv.ServerPicoseconds = 0;
    return {};
}

opc::DateTime HistoryServerTime() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return opc::DateTime::FromUnix(ts.tv_sec, ts.tv_nsec);
}

opc::DateTime SampleTimeOf(const korvid_connector::RowT& row) {
    return row.Sampled != 0 ? FromNanos(row.Sampled) : opc::DateTime::NowUTC();
}

std::expected<ua::PlainValue, Error> RowValueOf(std::string_view seriesType, const ua::Variant& v) {
    const auto mismatch = [] {
        return std::unexpected(Error::Status(status_code::BadTypeMismatch.Code, "BadTypeMismatch"));
    };
    const SeriesType* type = SeriesTypeOf(seriesType);
    const ua::PlainValue first = ua::ScalarValue(&v);
    // Stops a null type before it is dereferenced below, and a variant that yields no scalar.
    if (type == nullptr || std::holds_alternative<std::monostate>(first)) return mismatch();
    const uint8_t t = v.TypeId();
    switch (type->Writes) {
        case W::Floats:
            // A single always fits a double exactly, so 0.5 stays 0.5. Integers are refused for
            // these series, not converted.
            if (t == 10) return ua::PlainValue(static_cast<double>(std::get<float>(first)));
            if (t == 11) return first;
            return mismatch();
        case W::Integers:
            // Boolean, SByte and the integer types.
            if (t >= 1 && t <= 9) return first;
            // Float and Double end here too: nothing is rounded to fit. Among the accepted types
            // the written one need not match the series' own, and the value is passed on with no
            // range check, so an Int32 of 300 for a Byte series leaves as 300.
            return mismatch();
        case W::Nothing: return mismatch();
    }
    // Reached only if Writes holds none of the three enumerators; such a row refuses the write.
    return mismatch();
}

std::expected<int64_t, Error> DbNanos(const opc::DateTime& t) {
    if (auto ns = hd::UnixNanosExact(t)) return *ns;
    return std::unexpected(status_code::BadOutOfRange.ToError());
}

std::expected<int64_t, Error> RowTimeOf(const opc::DateTime& source, const opc::DateTime& now) {
    // Zero ticks stand for a source time that was not given. The substitute `now` comes from the
    // caller and passes the same range check as a written time.
    return DbNanos(source.Ticks() == 0 ? now : source);
}

}  // namespace velmora::hd::korvid
