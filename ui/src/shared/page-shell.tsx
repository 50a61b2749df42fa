import type { ReactNode } from 'react';

/** A page of the interface: its title row with actions on the right, then its sections. */
export function PageShell({ title, subtitle, actions, children }: { title: string; subtitle: string; actions: ReactNode; children: ReactNode }) {
  return (
    <div className="min-h-screen bg-[rgb(249,250,251)] p-4">
      <div className="mx-auto max-w-[80rem] space-y-6">
        <header className="flex items-center justify-between">
          <div>
            <h1 className="text-3xl font-bold">{title}</h1>
            <p className="text-muted-foreground">{subtitle}</p>
          </div>
          <div className="flex gap-2">{actions}</div>
        </header>
        {children}
      </div>
    </div>
  );
}
