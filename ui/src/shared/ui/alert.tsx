import type { ComponentProps } from 'react';
import { hasIconChild } from '../lib/icon-child';
import { mergeClassNames } from '../lib/merge-class-names';

export function Alert({ className, children, ...props }: ComponentProps<'div'>) {
  const withIcon = hasIconChild(children);
  return (
    <div
      data-slot="alert"
      role="alert"
      className={mergeClassNames(
        'relative grid w-full grid-cols-[0_1fr] items-start gap-y-0.5 rounded-lg border bg-card px-4 py-3 text-sm text-card-foreground',
        '[&>svg]:size-4 [&>svg]:translate-y-0.5 [&>svg]:text-current',
        withIcon && 'grid-cols-[1rem_1fr] gap-x-3',
        className,
      )}
      {...props}
    >
      {children}
    </div>
  );
}

export function AlertTitle({ className, ...props }: ComponentProps<'div'>) {
  return (
    <div
      data-slot="alert-title"
      className={mergeClassNames('col-start-2 line-clamp-1 min-h-4 font-medium tracking-tight', className)}
      {...props}
    />
  );
}

export function AlertDescription({ className, ...props }: ComponentProps<'div'>) {
  return (
    <div
      data-slot="alert-description"
      className={mergeClassNames('col-start-2 grid justify-items-start gap-1 text-sm text-muted-foreground [&_p]:leading-relaxed', className)}
      {...props}
    />
  );
}
