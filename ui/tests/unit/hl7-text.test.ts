import { describe, expect, it } from 'vitest';
import { extractCodeMappings, isOruR01Message, parseSegments, splitSegments, type ViewerSegment } from '../../src/pages/dashboard/hl7/hl7-text';

const oru = [
  'MSH|^~\\&|LAB|FAC|EHR|FAC|20250101120000||ORU^R01|MSG1|P|2.5',
  'PID|1||12345',
  'OBR|1|||CBC^Blood count^L^X^Y',
  'OBX|1|NM|1554-5^Glucose^LN||55^High^L',
];

describe('HL7 text', () => {
  it.each([
    ['CR', oru.join('\r')],
    ['CR LF', oru.join('\r\n')],
    ['LF', oru.join('\n')],
    ['blank lines and a trailing break', `\r\n${oru.join('\r\n\r\n')}\r\n  \r\n`],
  ])('splits segments separated by %s', (_name, text) => {
    expect(splitSegments(text)).toEqual(oru);
  });

  it.each([
    ['PID|1||12345', 'PID', ['1', '', '12345']],
    ['ZZZ|only', 'ZZZ', ['only']],
    ['NTE', 'NTE', []],
    ['MSH|^~\\&|SEND', 'MSH', ['^~\\&', 'SEND']],
  ])('numbers the fields of %s', (segment, name, fields) => {
    const [parsed] = parseSegments(segment) as [ViewerSegment];
    expect(parsed.name).toBe(name);
    expect(parsed.fields.map((f) => f.raw)).toEqual(fields);
    expect(parsed.rawContent).toBe(segment);
  });

  it.each([
    ['OBX|1|NM|1554-5^Glucose^LN||55^High^L', 3, { code: '1554-5', text: 'Glucose', system: 'LN' }],
    ['OBX|1|NM|1554-5^Glucose^LN||55^High^L', 5, { code: '55', text: 'High', system: 'L' }],
    ['OBX|1|NM|1554-5^Glucose', 3, undefined],
    ['OBX|1|CE|A^B^C~D^E^F', 3, { code: 'A', text: 'B', system: 'C~D' }],
    ['OBR|1|||CBC^Blood count^L^X^Y', 4, { code: 'CBC', text: 'Blood count', system: 'L' }],
    ['OBR|1|A^B^C', 2, undefined],
    ['PID|1|A^B^C|A^B^C', 3, undefined],
    ['OBX|1|NM|^^', 3, { code: '', text: '', system: '' }],
  ])('field of %s numbered %i is coded as %j', (segment, number, coded) => {
    expect(parseSegments(segment)[0]?.fields[number - 1]?.parsed).toEqual(coded);
  });

  it.each([
    ['ORU^R01', true],
    ['ORU^R01^ORU_R01', true],
    ['ADT^A01', false],
  ])('message type %s is an observation result: %s', (type, expected) => {
    expect(isOruR01Message(`MSH|^~\\&|A|B|C|D|20250101||${type}|1|P|2.5\rPID|1`)).toBe(expected);
  });

  it.each([
    ['no MSH segment', 'PID|1||ORU^R01'],
    ['an MSH that ends before MSH-9', 'MSH|^~\\&|A|B|C|D|2025'],
    ['empty text', ''],
  ])('%s is not an observation result', (_name, text) => {
    expect(isOruR01Message(text)).toBe(false);
  });

  it.each([
    ['the ORU message', oru.join('\r'), [
      { segment: 'OBR', code: 'CBC', description: 'Blood count', system: 'L' },
      { segment: 'OBX', code: '1554-5', description: 'Glucose', system: 'LN' },
    ]],
    ['blanks around components', 'OBX|1|NM| 1554-5 ^ Glucose ^ LN ', [
      { segment: 'OBX', code: '1554-5', description: 'Glucose', system: 'LN' },
    ]],
    ['an empty description', 'OBX|1|NM|1554-5^^LN', []],
    ['two components only', 'OBX|1|NM|1554-5^Glucose', []],
    ['OBX-5 alone', 'OBX|1|NM|||55^High^L', []],
    ['an empty text', '', []],
  ])('code mappings of %s', (_name, text, mappings) => {
    expect(extractCodeMappings(text)).toEqual(mappings);
  });

  it('gives no mappings for no text', () => {
    expect(extractCodeMappings(undefined)).toEqual([]);
    expect(extractCodeMappings(null)).toEqual([]);
  });
});
