import { Badge } from '../../../shared/ui/badge';
import { Table, TableBody, TableCell, TableHead, TableHeader, TableRow } from '../../../shared/ui/table';
import type { CodeMapping } from './hl7-text';

export function CodeMappingTable({ mappings }: { mappings: CodeMapping[] }) {
  return (
    <div className="rounded-lg border">
      <Table>
        <TableHeader>
          <TableRow>
            <TableHead className="w-[100px]">Segment</TableHead>
            <TableHead className="w-[100px]">System</TableHead>
            <TableHead className="w-[150px]">Code</TableHead>
            <TableHead>Description</TableHead>
          </TableRow>
        </TableHeader>
        <TableBody>
          {mappings.length === 0 ? (
            <TableRow>
              <TableCell colSpan={4} className="text-center text-muted-foreground">
                No coded segments found in this message
              </TableCell>
            </TableRow>
          ) : (
            mappings.map((mapping, index) => (
              <TableRow key={index} data-testid="mapping-row">
                <TableCell>
                  <Badge variant="outline">{mapping.segment}</Badge>
                </TableCell>
                <TableCell className="font-mono">{mapping.system}</TableCell>
                <TableCell className="font-mono font-semibold">{mapping.code}</TableCell>
                <TableCell className="max-w-[28rem] whitespace-normal">{mapping.description}</TableCell>
              </TableRow>
            ))
          )}
        </TableBody>
      </Table>
    </div>
  );
}
