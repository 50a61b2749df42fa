import * as LabelPrimitive from '@radix-ui/react-label';
import type { ComponentProps } from 'react';
import { mergeClassNames } from '../lib/merge-class-names';

export function Label({ className, ...props }: ComponentProps<typeof LabelPrimitive.Root>) {
  return (
    <LabelPrimitive.Root
      data-slot="label"
      className={mergeClassNames('flex select-none items-center gap-2 text-sm font-medium leading-none', className)}
      {...props}
    />
  );
}
