import { Children, isValidElement, type ReactNode } from 'react';

// Icons are the icon set's components: forwardRef objects that carry a display name. Layout
// that depends on an icon child is chosen here, since the desktop's web view has no :has().
export function hasIconChild(children: ReactNode): boolean {
  return Children.toArray(children).some((child) => {
    if (!isValidElement(child) || typeof child.type !== 'object' || child.type === null) return false;
    return typeof (child.type as { displayName?: unknown }).displayName === 'string' && 'render' in child.type;
  });
}
