// Reading HL7 v2 text for display. Only "|" and "^" separate; repetitions, subcomponents and
// escapes stay part of the text they stand in.

export interface CodedValue {
  code: string;
  text: string;
  system: string;
}

export interface ViewerField {
  raw: string;
  parsed?: CodedValue;
}

export interface ViewerSegment {
  name: string;
  fields: ViewerField[];
  rawContent: string;
}

export interface CodeMapping {
  segment: 'OBR' | 'OBX';
  code: string;
  description: string;
  system: string;
}

/** Segments end in CR, LF or CR LF alike; blank lines are skipped. */
export function splitSegments(text: string): string[] {
  return text.split(/[\r\n]/).filter((piece) => piece.trim() !== '');
}

function isCodedField(segment: string, fieldNumber: number): boolean {
  return (segment === 'OBR' && fieldNumber === 4) || (segment === 'OBX' && (fieldNumber === 3 || fieldNumber === 5));
}

export function parseSegments(text: string): ViewerSegment[] {
  return splitSegments(text).map((rawContent) => {
    const [name = '', ...rest] = rawContent.split('|');
    const fields = rest.map((raw, index): ViewerField => {
      const [code, text, system] = raw.split('^');
      if (isCodedField(name, index + 1) && system !== undefined) {
        return { raw, parsed: { code: code ?? '', text: text ?? '', system } };
      }
      return { raw };
    });
    return { name, fields, rawContent };
  });
}

/** True when MSH-9, the message type, contains "ORU^R01". */
export function isOruR01Message(text: string): boolean {
  const header = splitSegments(text).find((segment) => segment.startsWith('MSH'));
  if (header === undefined) return false;
  const messageType = header.split('|')[8];
  return messageType !== undefined && messageType.includes('ORU^R01');
}

/** The coded order (OBR-4) and observation (OBX-3) identifiers of the message. */
export function extractCodeMappings(text: string | null | undefined): CodeMapping[] {
  if (!text) return [];
  const mappings: CodeMapping[] = [];
  for (const segment of splitSegments(text)) {
    const pieces = segment.split('|');
    const name = pieces[0];
    const position = name === 'OBR' ? 4 : name === 'OBX' ? 3 : -1;
    const value = position > 0 ? pieces[position] : undefined;
    if (!value) continue;
    const [code, description, system] = value.split('^');
    if (!code || !description || !system) continue;
    mappings.push({
      segment: name as 'OBR' | 'OBX',
      code: code.trim(),
      description: description.trim(),
      system: system.trim(),
    });
  }
  return mappings;
}

export function countText(count: number, singular: string, plural: string): string {
  return `${count} ${count === 1 ? singular : plural}`;
}
