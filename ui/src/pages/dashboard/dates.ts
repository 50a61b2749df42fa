// Times are shown in the viewer's time zone in the "en-US" format; `timeZone` is for tests.

function format(text: string, options: Intl.DateTimeFormatOptions, timeZone?: string): string {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  return date.toLocaleString('en-US', { ...options, timeZone });
}

/** "Dec 15, 02:05 PM" */
export function formatTableTime(text: string, timeZone?: string): string {
  return format(text, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' }, timeZone);
}

/** "Mar 4, 2025, 09:05:07 PM" */
export function formatDetailTime(text: string, timeZone?: string): string {
  return format(
    text,
    { month: 'short', day: 'numeric', year: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit' },
    timeZone,
  );
}
