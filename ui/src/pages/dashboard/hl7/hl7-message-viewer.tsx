import { Check, ChevronDown, ChevronRight, Copy } from '../../../shared/icons';
import { Fragment, useEffect, useState, type ComponentProps } from 'react';
import { Badge } from '../../../shared/ui/badge';
import { Button } from '../../../shared/ui/button';
import { Separator } from '../../../shared/ui/separator';
import { countText, parseSegments, type CodedValue, type ViewerField } from './hl7-text';

type Variant = ComponentProps<typeof Badge>['variant'];

function segmentBadge(name: string): { variant: Variant; className?: string } {
  if (name === 'MSH') return { variant: 'default', className: 'font-bold' };
  if (name === 'PID' || name === 'PV1') return { variant: 'secondary' };
  return { variant: 'outline' };
}

function systemVariant(system: string): Variant {
  if (system === 'LN') return 'default';
  if (system.startsWith('SNM')) return 'secondary';
  return 'outline';
}

function CodedForm({ value }: { value: CodedValue }) {
  return (
    <span className="inline-flex flex-wrap items-center gap-2">
      <span className="rounded bg-primary/10 px-1 font-semibold">{value.code}</span>
      <span>{value.text}</span>
      {value.system !== '' && (
        <Badge variant={systemVariant(value.system)} className="font-mono text-[10px]">
          {value.system}
        </Badge>
      )}
    </span>
  );
}

function FieldValue({ field }: { field: ViewerField }) {
  if (field.parsed) return <CodedForm value={field.parsed} />;
  if (field.raw !== '') return <span className="break-all">{field.raw}</span>;
  return <span className="italic text-muted-foreground">(empty)</span>;
}

const COPIED_MS = 2000;

/** The message segment by segment; the first segment starts expanded. */
export function Hl7MessageViewer({ content }: { content: string }) {
  const segments = parseSegments(content);
  const [expanded, setExpanded] = useState<ReadonlySet<number>>(() => new Set([0]));
  const [copied, setCopied] = useState(false);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);

  const toggle = (index: number) =>
    setExpanded((previous) => {
      const next = new Set(previous);
      if (next.has(index)) next.delete(index);
      else next.add(index);
      return next;
    });

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(content);
      setCopied(true);
    } catch (error) {
      console.error('Failed to copy:', error);
    }
  };

  return (
    <div className="space-y-3">
      <div className="flex items-center justify-between">
        <span className="text-sm text-muted-foreground" data-testid="segment-count">
          {countText(segments.length, 'segment', 'segments')}
        </span>
        <Button variant="outline" size="sm" onClick={() => void copy()}>
          {copied ? <Check /> : <Copy />}
          {copied ? 'Copied' : 'Copy'}
        </Button>
      </div>
      <div className="rounded-lg border bg-card">
        {segments.map((segment, index) => {
          const open = expanded.has(index);
          const badge = segmentBadge(segment.name);
          return (
            <Fragment key={index}>
              {index > 0 && <Separator />}
              <div data-testid="hl7-segment">
                <button
                  type="button"
                  className="flex w-full items-center gap-2 p-3 text-left hover:bg-muted/50"
                  aria-expanded={open}
                  onClick={() => toggle(index)}
                >
                  {open ? <ChevronDown className="h-4 w-4" /> : <ChevronRight className="h-4 w-4" />}
                  <Badge variant={badge.variant} className={badge.className}>
                    {segment.name}
                  </Badge>
                  <span className="text-xs text-muted-foreground">{countText(segment.fields.length, 'field', 'fields')}</span>
                </button>
                {open && (
                  <div className="mx-3 mb-3 space-y-2 rounded bg-muted p-3 font-mono text-xs">
                    <div>
                      <div className="font-semibold text-muted-foreground">Raw:</div>
                      <div className="whitespace-pre-wrap break-all">{segment.rawContent}</div>
                    </div>
                    <hr className="border-border" />
                    <div>
                      <div className="font-semibold text-muted-foreground">Fields:</div>
                      {segment.fields.map((field, fieldIndex) => (
                        <div key={fieldIndex} className="flex gap-2" data-testid="hl7-field">
                          <span className="min-w-[3ch] text-muted-foreground">{fieldIndex + 1}:</span>
                          <FieldValue field={field} />
                        </div>
                      ))}
                    </div>
                  </div>
                )}
              </div>
            </Fragment>
          );
        })}
      </div>
      {segments.length === 0 && (
        <div className="rounded-lg border border-dashed p-6 text-center text-sm text-muted-foreground">No HL7 content to display</div>
      )}
    </div>
  );
}
