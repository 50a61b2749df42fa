import * as SeparatorPrimitive from '@radix-ui/react-separator';
import type { ComponentProps } from 'react';
import { mergeClassNames } from '../lib/merge-class-names';

export function Separator({ className, ...props }: ComponentProps<typeof SeparatorPrimitive.Root>) {
  return (
    <SeparatorPrimitive.Root
      data-slot="separator"
      decorative
      orientation="horizontal"
      className={mergeClassNames('h-px w-full shrink-0 bg-border', className)}
      {...props}
    />
  );
}
