// Writes Arrow IPC streams with the JavaScript Arrow library, a writer independent of pyarrow:
// one file {name}.arrows per case into the directory given as the only argument.
//
// Each case is a Table built from vectors: a RecordBatch built directly would drop dictionaries.
// Sparse unions are left out: this library's builder leaves their children short of the union's
// length, which pyarrow's own validation refuses too.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import * as A from 'apache-arrow';

const field = (name, type, nullable = true) => new A.Field(name, type, nullable);
const column = (type, values) => A.vectorFromArray(values, type);

function union(type, values, childOf) {
  const builder = A.makeBuilder({
    type,
    nullValues: [null],
    valueToChildTypeId: (_, value) => childOf(value),
  });
  for (const value of values) builder.append(value);
  return builder.finish().toVector();
}

const bytes = (...values) => Uint8Array.of(...values);
const pair = (a, b) => Int32Array.of(a, b);
const DAY_MS = 86400000;
const MAP_ENTRY_FIELDS = [field('key', new A.Utf8(), false), field('value', new A.Int32())];
const day = (year, month, date) => new Date(Date.UTC(year, month, date));

const cases = {
  primitives: {
    nothing: column(new A.Null(), [null, null, null, null]),
    flag: column(new A.Bool(), [true, null, false, true]),
    i8: column(new A.Int8(), [-128, null, 0, 127]),
    i16: column(new A.Int16(), [-32768, 1, null, 32767]),
    i32: column(new A.Int32(), [-5, null, 7, 2147483647]),
    i64: column(new A.Int64(), [-(2n ** 63n), 0n, null, 2n ** 62n]),
    u8: column(new A.Uint8(), [255, null, 0, 1]),
    u16: column(new A.Uint16(), [65535, null, 0, 1]),
    u32: column(new A.Uint32(), [4294967295, null, 0, 1]),
    u64: column(new A.Uint64(), [2n ** 64n - 1n, null, 0n, 1n]),
    f16: column(new A.Float16(), [1.5, null, -2, 65504]),
    f32: column(new A.Float32(), [1.25, null, -0.5, 3.5]),
    f64: column(new A.Float64(), [Math.PI, null, -1e300, 0]),
    dec: column(new A.Decimal(2, 10, 128), [
      Uint32Array.of(12345, 0, 0, 0),
      null,
      Uint32Array.of(0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff),
      Uint32Array.of(0, 1, 0, 0),
    ]),
  },
  temporal: {
    day: column(new A.DateDay(), [day(2020, 0, 2), null, new Date(0), new Date(-DAY_MS)]),
    day_ms: column(new A.DateMillisecond(), [day(2021, 5, 7), null, new Date(0), new Date(DAY_MS)]),
    t_s: column(new A.TimeSecond(), [1, null, 86399, 0]),
    t_ms: column(new A.TimeMillisecond(), [1, null, 86399999, 0]),
    t_us: column(new A.TimeMicrosecond(), [1n, null, 86399999999n, 0n]),
    t_ns: column(new A.TimeNanosecond(), [1n, null, 86399999999999n, 0n]),
    ts_s: column(new A.TimestampSecond(), [1600000000000, null, 0, -1000]),
    ts_ms_tz: column(new A.TimestampMillisecond('Europe/Paris'), [1600000000000, null, 0, -1]),
    ts_us_tz: column(new A.TimestampMicrosecond('UTC'), [1600000000000, null, 0, 5]),
    ts_ns: column(new A.TimestampNanosecond(), [1600000000000, null, 0, 7]),
    d_s: column(new A.DurationSecond(), [1n, null, -3n, 0n]),
    d_ms: column(new A.DurationMillisecond(), [1n, null, -3n, 0n]),
    d_us: column(new A.DurationMicrosecond(), [1n, null, -3n, 0n]),
    d_ns: column(new A.DurationNanosecond(), [1n, null, -3n, 0n]),
    mdn: column(new A.IntervalMonthDayNano(), [
      Int32Array.of(1, 2, 3, 0),
      null,
      Int32Array.of(-3, 4, 5, 0),
      Int32Array.of(0, 0, 0, 0),
    ]),
  },
  // Intervals that pyarrow has no Array class for.
  month_and_day_time: {
    ym: column(new A.IntervalYearMonth(), [pair(1, 2), null, pair(0, -3), pair(0, 0)]),
    dt: column(new A.IntervalDayTime(), [pair(1, 2), null, pair(-3, 4), pair(0, 0)]),
  },
  binary: {
    text: column(new A.Utf8(), ['a', null, 'ünïcödé ✓', '']),
    large_text: column(new A.LargeUtf8(), ['', 'b', null, '𝄞']),
    blob: column(new A.Binary(), [bytes(0, 255), null, bytes(), bytes(1)]),
    large_blob: column(new A.LargeBinary(), [bytes(), bytes(9, 8, 7), null, bytes(0)]),
    fixed: column(new A.FixedSizeBinary(3), [bytes(1, 2, 3), null, bytes(4, 5, 6), bytes(0, 0, 0)]),
  },
  nested: {
    list: column(new A.List(field('item', new A.Int32())), [[1, 2], null, [], [3, null]]),
    large_list: column(new A.LargeList(field('item', new A.Utf8())), [
      ['x'],
      null,
      [],
      ['y', null],
    ]),
    pairs: column(new A.FixedSizeList(2, field('item', new A.Int16())), [
      [1, 2],
      null,
      [3, null],
      [0, 0],
    ]),
    record: column(new A.Struct([field('a', new A.Int32()), field('b', new A.Utf8())]), [
      { a: 1, b: 'x' },
      null,
      { a: null, b: 'z' },
      { a: 4, b: null },
    ]),
    mapping: column(
      new A.Map_(field('entries', new A.Struct(MAP_ENTRY_FIELDS), false)),
      [new Map([['k', 1], ['l', null]]), null, new Map(), new Map([['m', 3]])],
    ),
    dense: union(
      new A.DenseUnion([0, 5], [field('i', new A.Int32()), field('s', new A.Utf8())]),
      [1, 'x', 2, 'yy'],
      (value) => (typeof value === 'number' ? 0 : 5),
    ),
  },
  dictionary: {
    words: column(new A.Dictionary(new A.Utf8(), new A.Int32()), ['a', 'b', null, 'a']),
    small: column(new A.Dictionary(new A.Int64(), new A.Int8(), 7, true), [5n, 5n, 6n, null]),
    wide: column(new A.Dictionary(new A.Float64(), new A.Uint16()), [0.5, null, 0.25, 0.5]),
  },
};

const out = process.argv[2];
if (!out) {
  console.error('usage: node write_streams.mjs OUTPUT_DIRECTORY');
  process.exit(2);
}
mkdirSync(out, { recursive: true });
for (const [name, columns] of Object.entries(cases)) {
  const table = new A.Table(columns);
  writeFileSync(join(out, `${name}.arrows`), A.tableToIPC(table, 'stream'));
}
