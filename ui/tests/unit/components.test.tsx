import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { Check } from '../../src/shared/icons';
import { Alert, AlertTitle } from '../../src/shared/ui/alert';
import { Badge } from '../../src/shared/ui/badge';
import { Button } from '../../src/shared/ui/button';

function classesOf(html: string): string[] {
  return (/class="([^"]*)"/.exec(html)?.[1] ?? '').split(' ');
}

describe('shared components', () => {
  it.each([
    ['a default button', <Button>Save</Button>, ['h-9', 'px-4', 'bg-primary'], ['px-3']],
    ['a button with an icon', <Button><Check />Save</Button>, ['h-9', 'px-3'], ['px-4']],
    ['a small button with an icon', <Button size="sm"><Check />Copy</Button>, ['h-8', 'px-2.5'], ['px-3']],
    ['a caller\'s height', <Button className="h-12">Save</Button>, ['h-12'], ['h-9']],
    ['an outline badge', <Badge variant="outline">x</Badge>, ['border', 'border-border'], ['bg-primary']],
    ['a caller\'s badge fill', <Badge className="bg-[rgb(34,197,94)]">x</Badge>, ['bg-[rgb(34,197,94)]'], ['bg-primary']],
    ['an alert with an icon', <Alert><Check /><AlertTitle>t</AlertTitle></Alert>, ['grid-cols-[1rem_1fr]', 'gap-x-3'], ['grid-cols-[0_1fr]']],
    ['an alert without one', <Alert><AlertTitle>t</AlertTitle></Alert>, ['grid-cols-[0_1fr]'], ['gap-x-3']],
  ])('%s', (_name, element, present, absent) => {
    const classes = classesOf(renderToStaticMarkup(element));
    for (const c of present) expect(classes).toContain(c);
    for (const c of absent) expect(classes).not.toContain(c);
  });
});
